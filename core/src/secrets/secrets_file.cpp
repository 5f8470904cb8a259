#include "secrets/secrets_file.hpp"

#include "json/json.hpp"
#include "log/log.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"

#include <atomic>
#include <string>

namespace kestrun_broadcaster_core::secrets {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::secrets"};

// The whole file, or why it cannot be read. Absent is ENOENT, oversize
// EFBIG. Links are followed; anything but a regular file is unreadable
// without being opened.
util::Result<std::string, std::error_code> slurp(const std::filesystem::path& path) {
  util::FileReadRules rules;
  rules.max_bytes = kMaxSecretsFileBytes;
  auto content = util::read_file(path, rules);
  if (!content) return util::err(content.error().code());
  return std::move(content->bytes);
}

}  // namespace

std::filesystem::path secrets_file_path(const std::filesystem::path& data_dir) { return data_dir / "secrets.json"; }

std::filesystem::path corrupt_secrets_path(const std::filesystem::path& data_dir) {
  return data_dir / "secrets.json.corrupt";
}

SecretsFileRead read_secrets_file(const std::filesystem::path& data_dir) {
  SecretsFileRead out;
  const auto path = secrets_file_path(data_dir);
  auto text = slurp(path);
  if (!text && text.error() == std::errc::file_too_large) {
    // Nothing this program writes is that large, and every lookup would
    // read it again: it goes aside now, so the next read finds no file.
    const auto aside = corrupt_secrets_path(data_dir);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (!ec) {
      LOG.error("secrets file over {} bytes set aside path={}", kMaxSecretsFileBytes, aside.string());
      return out;
    }
    // Once: every later lookup meets the same file.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      LOG.error("secrets file over {} bytes could not be set aside and is left in place: {} path={}",
                kMaxSecretsFileBytes, ec.message(), path.string());
    }
  }
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      out.state = SecretsFileRead::State::Absent;
    } else {
      out.state = SecretsFileRead::State::Unreadable;
      out.error = text.error();
    }
    return out;
  }
  auto parsed = json::from_text<SecretMap>(*text);
  if (!parsed) {
    out.state = SecretsFileRead::State::Invalid;
    return out;
  }
  out.state = SecretsFileRead::State::Valid;
  out.entries = std::move(parsed).value();
  return out;
}

std::string render_secrets(const SecretMap& entries) { return json::to_pretty(entries); }

util::Result<void, std::string> write_secrets_file(const std::filesystem::path& data_dir, const SecretMap& entries,
                                                   const SecretsFileRead& as_read) {
  const auto path = secrets_file_path(data_dir);
  if (as_read.state == SecretsFileRead::State::Unreadable) {
    // Its secrets are unknown; replacing it could erase every one of them.
    LOG.error("secrets file cannot be read and is left in place: {} path={}", as_read.error.message(),
              path.string());
    return util::err("the existing file cannot be read (" + as_read.error.message() + ")");
  }
  std::string text = render_secrets(entries);
  if (text.size() > kMaxSecretsFileBytes) {
    // The next read would set it aside with every secret in it: the file on
    // disk, whatever it holds, stays as it is.
    LOG.error("secrets file not written: {} bytes, over the {} its reader accepts; the file on disk is kept path={}",
              text.size(), kMaxSecretsFileBytes, path.string());
    return util::err("the secrets would take " + std::to_string(text.size()) + " bytes, over the limit of " +
                     std::to_string(kMaxSecretsFileBytes));
  }
  if (as_read.state == SecretsFileRead::State::Invalid) {
    const auto aside = corrupt_secrets_path(data_dir);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      LOG.error("invalid secrets file could not be set aside and is left in place: {} path={}", ec.message(),
                path.string());
      return util::err("the invalid file could not be set aside (" + ec.message() + ")");
    }
    if (!ec) LOG.error("invalid secrets file set aside path={}", aside.string());
  }
  if (auto w = util::atomic_write(path, text, true); !w) return util::err(w.error().message());
  return {};
}

}  // namespace kestrun_broadcaster_core::secrets
