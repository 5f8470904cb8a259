// Title-update URLs for Icecast and SHOUTcast: scheme, host form, and the
// encoding of mount, password and song.

#include "icecast/metadata.hpp"

#include <gtest/gtest.h>

namespace {

namespace metadata = kestrun_broadcaster_core::icecast::metadata;

TEST(MetadataUrl, IcecastTable) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool tls;
    const char* mount;
    const char* song;
    const char* url;
  };
  const Case cases[] = {
      {"h", 8000, false, "/live", "A & B", "http://h:8000/admin/metadata?mount=%2Flive&mode=updinfo&song=A%20%26%20B"},
      {"::1", 8443, true, "/live", "x", "https://[::1]:8443/admin/metadata?mount=%2Flive&mode=updinfo&song=x"},
      {"radio.example", 80, false, "/a b?c=d", "Caf\xc3\xa9 ~-._",
       "http://radio.example:80/admin/metadata?mount=%2Fa%20b%3Fc%3Dd&mode=updinfo&song=Caf%C3%A9%20~-._"},
      {"10.0.0.1", 65535, true, "/m", "", "https://10.0.0.1:65535/admin/metadata?mount=%2Fm&mode=updinfo&song="},
      {"h", 1, false, "/m", "+#%\n", "http://h:1/admin/metadata?mount=%2Fm&mode=updinfo&song=%2B%23%25%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata::metadata_url(c.host, c.port, c.tls, c.mount, c.song), c.url);
  }
}

TEST(MetadataUrl, ShoutcastTable) {
  struct Case {
    const char* host;
    bool tls;
    std::optional<std::uint32_t> sid;
    const char* password;
    const char* song;
    const char* url;
  };
  const Case cases[] = {
      {"h", false, std::nullopt, "pw", "A & B", "http://h:8000/admin.cgi?pass=pw&mode=updinfo&song=A%20%26%20B"},
      {"h", false, 2u, "pw", "x", "http://h:8000/admin.cgi?sid=2&pass=pw&mode=updinfo&song=x"},
      {"h", false, std::nullopt, "a#b=c&d", "x", "http://h:8000/admin.cgi?pass=a%23b%3Dc%26d&mode=updinfo&song=x"},
      {"fe80::1", true, 1u, "p", "\xc3\xa0", "https://[fe80::1]:8000/admin.cgi?sid=1&pass=p&mode=updinfo&song=%C3%A0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata::shoutcast_metadata_url(c.host, 8000, c.tls, c.sid, c.password, c.song), c.url);
  }
}

}  // namespace
