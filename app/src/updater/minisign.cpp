// Update signatures are checked with libsodium against the key built into the
// program: unless that key signed both the package and the trusted comment
// that names its version, the package is never installed.

#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace kestrun_broadcaster_app::updater {

namespace kb = kestrun_broadcaster_core;

namespace {

// Gives nothing unless the whole text is base64; spaces and line ends are not skipped. Decoding
// yields at most three bytes for four characters, so a buffer as long as the text is enough: 56
// characters give 42 bytes, and `out` is cut to that length.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the pointer must also have reached the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The file's lines without their line ends ("\r\n" or "\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line:
  // "a\r\nb\n" gives "a" and "b", while a blank line in the middle is kept and shifts the indexes
  // the callers use.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ready() {
  // The static runs the start-up once, even with several threads arriving together, and keeps its
  // outcome. `sodium_init` gives 1 when the library was already started, hence the test for zero
  // or more.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Base64 is undone twice: once for the setting, which wraps the whole key file, and once for the
// key on its second line. Lines after the second are ignored.
kb::util::Result<PublicKey, std::string> parse_public_key(std::string_view setting) {
  if (!ready()) return kb::util::err(std::string("the signature library cannot start"));
  auto file = from_base64(setting);
  if (!file) return kb::util::err(std::string("the public key is not base64"));
  // The decoded text needs a name of its own, because `lines` only points into it.
  const std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return kb::util::err(std::string("the public key is not a minisign public key file"));
  }
  auto raw = from_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below. The size is tested first, so the copies cannot run past the end.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return kb::util::err(std::string("the public key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

// The parts of a signature file, read but not yet checked.
struct SignatureFile {
  // Tells `verify` whether the signature covers the package's hash or the package itself.
  bool prehashed = false;
  std::vector<std::uint8_t> signature;  // 64 bytes
  std::string trusted;
  // Also 64 bytes, checked by `trusted_comment_signed`.
  std::vector<std::uint8_t> global;
};

// Checks form and key id only. Nothing in the result may be believed until the callers have
// checked the signatures, the trusted comment included.
kb::util::Result<SignatureFile, std::string> read_signature(std::string_view signature_file, const PublicKey& key) {
  if (!ready()) return kb::util::err(std::string("the signature library cannot start"));
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return kb::util::err(std::string("the signature is not a minisign signature"));
  }
  auto sig = from_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return kb::util::err(std::string("the signature is not a minisign signature"));
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return kb::util::err(std::string("the signature's algorithm is not supported"));
  // The id is a label, not proof: comparing it gives a clear message for a package signed with
  // another key, while the signature checks decide.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return kb::util::err(std::string("the package was signed with another key"));
  }
  SignatureFile out;
  out.prehashed = prehashed;
  out.signature.assign(sig->begin() + 10, sig->end());
  // The prefix is cut off because the global signature covers only the text behind it.
  out.trusted = std::string(lines[2].substr(kTrusted.size()));
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return kb::util::err(std::string("the signature's global signature is missing"));
  }
  out.global = std::move(*global);
  return out;
}

// The global signature covers the package's signature and the trusted comment.
bool trusted_comment_signed(const SignatureFile& file, const PublicKey& key) {
  // The order matters: the 64 signature bytes come first, then the comment, so a comment of 20
  // bytes makes 84 to check. Because the signature is part of it, a trusted comment taken from
  // another package's signature file does not pass.
  std::vector<std::uint8_t> covered(file.signature);
  covered.insert(covered.end(), file.trusted.begin(), file.trusted.end());
  return crypto_sign_verify_detached(file.global.data(), covered.data(), covered.size(), key.key.data()) == 0;
}

}  // namespace

kb::util::Result<std::string, std::string> verify(std::string_view package, std::string_view signature_file,
                                                  const PublicKey& key) {
  KB_TRY(auto file, read_signature(signature_file, key));
  // Starts as a failure; only a zero from libsodium counts as a match.
  int checked = -1;
  if (file.prehashed) {
    // The largest size of this hash is 64 bytes, the BLAKE2b-512 that the prehashed form signs,
    // computed without a key.
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       nullptr, 0);
    checked = crypto_sign_verify_detached(file.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(file.signature.data(), reinterpret_cast<const unsigned char*>(package.data()),
                                          package.size(), key.key.data());
  }
  if (checked != 0) return kb::util::err(std::string("the package's signature does not match"));
  // A matching package signature says nothing about the comment, so this second check must pass
  // before the comment is handed out.
  if (!trusted_comment_signed(file, key)) {
    return kb::util::err(std::string("the signature's trusted comment does not match"));
  }
  return std::move(file.trusted);
}

// Lets a caller read the signed comment before fetching the package. Success says nothing about
// the package's bytes; only `verify` does.
kb::util::Result<std::string, std::string> trusted_comment(std::string_view signature_file, const PublicKey& key) {
  KB_TRY(auto file, read_signature(signature_file, key));
  if (!trusted_comment_signed(file, key)) {
    return kb::util::err(std::string("the signature's trusted comment does not match"));
  }
  return std::move(file.trusted);
}

}  // namespace kestrun_broadcaster_app::updater
