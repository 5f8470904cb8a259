#pragma once
// Signatures of update packages in minisign's form, checked with libsodium.
//
// The public key is a build setting: the base64 text of the two-line public
// key file (an untrusted comment, then the base64 of "Ed", the 8-byte key id
// and the 32-byte Ed25519 key). A signature file has four lines: an untrusted
// comment; the base64 of the algorithm ("ED": the signature covers the
// package's BLAKE2b-512 hash; "Ed": the package itself), the key id and the
// 64-byte signature; the trusted comment; and the base64 of the global
// signature, which covers the signature and the trusted comment together.

#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the build setting's form; the error says what is wrong.
kestrun_broadcaster_core::util::Result<PublicKey, std::string> parse_public_key(std::string_view setting);

// Checks `package` against the signature file's text and gives the trusted
// comment, which the key has signed too; the error says why it is refused.
kestrun_broadcaster_core::util::Result<std::string, std::string> verify(std::string_view package,
                                                                        std::string_view signature_file,
                                                                        const PublicKey& key);

// The trusted comment of a signature file, once its global signature shows
// that the key signed it (the package itself is not needed for that).
kestrun_broadcaster_core::util::Result<std::string, std::string> trusted_comment(std::string_view signature_file,
                                                                                 const PublicKey& key);

}  // namespace kestrun_broadcaster_app::updater
