// The TLS context: what goes into its root store (built-in set, system store,
// extra CA file and that file's failures), and the client configurations
// built from it (protocol versions, ALPN, the shared store in a libcurl-made
// context).

#include "icecast/tls.hpp"

#include "support/test_ca.hpp"
#include "support/test_support.hpp"
#include "transport/tls_peer.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace {

namespace tls = kestrun_broadcaster_core::icecast::tls;
using kb_test::EnvOverride;
using kb_test::TempDir;
using kb_test::TestCa;

// The system store made empty for the test's life: OpenSSL's own environment
// overrides pointed at nothing.
struct NoSystemStore {
  TempDir empty;
  EnvOverride file{"SSL_CERT_FILE", (empty / "none.pem").string()};
  EnvOverride dir{"SSL_CERT_DIR", (empty / "none").string()};
};

std::size_t certificates_in(X509_STORE* store) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// Whether `store` verifies the server certificate `pem` as a TLS server.
bool store_trusts(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  ERR_clear_error();
  return ok;
}

TEST(TlsContext, BuiltInSetIsWholeWithoutAnySystemStore) {
  NoSystemStore none;
  kb_test::CapturedLog log;
  auto ctx = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error();
  // Every compiled-in certificate parsed and went in, and nothing else did.
  EXPECT_GT(tls::builtin_root_count(), 100u);
  EXPECT_EQ(certificates_in(ctx->store()), tls::builtin_root_count());
  EXPECT_TRUE(log.contains("loaded native root certificates native=0", "debug"));
  EXPECT_FALSE(log.contains("could not be loaded"));
}

TEST(TlsContext, SystemStoreFileAndFolderAreTrusted) {
  TestCa ca;
  const auto server = ca.issue({"localhost"});
  TestCa other("Other test CA");
  const auto other_server = other.issue({"localhost"});
  TempDir folder;
  kb_test::write_file(folder / "other.pem", other.cert_pem());
  kb_test::write_file(folder / "junk.pem", "not a certificate\n");

  EnvOverride file("SSL_CERT_FILE", ca.cert_file().string());
  EnvOverride dir("SSL_CERT_DIR", folder.path().string());
  kb_test::CapturedLog log;
  auto ctx = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(store_trusts(ctx->store(), server.cert_pem));
  EXPECT_TRUE(store_trusts(ctx->store(), other_server.cert_pem));
  EXPECT_TRUE(log.contains("loaded native root certificates native=2", "debug"));
}

TEST(TlsContext, BrokenSystemBundleIsCountedNotFatal) {
  TempDir tmp;
  kb_test::write_file(tmp / "bundle.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EnvOverride file("SSL_CERT_FILE", (tmp / "bundle.pem").string());
  EnvOverride dir("SSL_CERT_DIR", (tmp / "none").string());
  kb_test::CapturedLog log;
  auto ctx = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(certificates_in(ctx->store()), tls::builtin_root_count());
  EXPECT_TRUE(log.contains("some native root certificates could not be loaded errors=1", "debug"));
}

TEST(TlsContext, ContextsShareTheParsedStoreUntilTheSystemStoreChanges) {
  TestCa first("First test CA");
  TestCa second("The second test CA, with a longer name");
  TempDir tmp;
  const auto bundle = tmp / "bundle.pem";
  kb_test::write_file(bundle, first.cert_pem());
  EnvOverride file("SSL_CERT_FILE", bundle.string());
  EnvOverride dir("SSL_CERT_DIR", (tmp / "none").string());

  auto one = tls::TlsContext::create(std::nullopt);
  auto two = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->store(), two->store());
  EXPECT_TRUE(store_trusts(two->store(), first.issue({"localhost"}).cert_pem));

  // A system update rewrites the bundle in place: the next context reads it.
  kb_test::write_file(bundle, second.cert_pem());
  auto three = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(three);
  EXPECT_TRUE(store_trusts(three->store(), second.issue({"localhost"}).cert_pem));
  EXPECT_FALSE(store_trusts(three->store(), first.issue({"localhost"}).cert_pem));
  // The contexts made before keep what they were made with.
  EXPECT_TRUE(store_trusts(one->store(), first.issue({"localhost"}).cert_pem));

  // A folder given by the environment is read as well, and a file added to it
  // is seen by the next context.
  TempDir folder;
  EnvOverride folder_env("SSL_CERT_DIR", folder.path().string());
  auto four = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(four);
  EXPECT_FALSE(store_trusts(four->store(), first.issue({"localhost"}).cert_pem));
  kb_test::write_file(folder / "first.pem", first.cert_pem());
  auto five = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(five);
  EXPECT_TRUE(store_trusts(five->store(), first.issue({"localhost"}).cert_pem));
}

TEST(TlsContext, AnExtraCaStaysInTheContextThatNamedIt) {
  NoSystemStore none;
  TestCa ca;
  const auto server = ca.issue({"localhost"});
  TempDir tmp;
  kb_test::write_file(tmp / "extra.pem", ca.cert_pem());
  auto plain = tls::TlsContext::create(std::nullopt);
  auto with = tls::TlsContext::create(tmp / "extra.pem");
  auto after = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(plain && with && after);
  EXPECT_TRUE(store_trusts(with->store(), server.cert_pem));
  EXPECT_EQ(certificates_in(with->store()), tls::builtin_root_count() + 1);
  EXPECT_FALSE(store_trusts(plain->store(), server.cert_pem));
  EXPECT_FALSE(store_trusts(after->store(), server.cert_pem));
  EXPECT_EQ(certificates_in(after->store()), tls::builtin_root_count());
}

struct ExtraCaCase {
  const char* name;
  // The file's content from the CA's certificate and a private key; none: no file.
  std::optional<std::string> (*content)(const std::string& cert, const std::string& key);
  // The error after "extra CA {path}: ", or empty for success.
  std::string error;
};

TEST(TlsContext, ExtraCaFileTable) {
  NoSystemStore none;
  TestCa ca;
  const auto server = ca.issue({"localhost"});
  const ExtraCaCase cases[] = {
      {"missing file", [](const std::string&, const std::string&) -> std::optional<std::string> { return {}; },
       "No such file or directory"},
      {"a key only", [](const std::string&, const std::string& key) -> std::optional<std::string> { return key; },
       "no certificate found"},
      {"empty file", [](const std::string&, const std::string&) -> std::optional<std::string> { return ""; },
       "no certificate found"},
      {"a key and a certificate",
       [](const std::string& cert, const std::string& key) -> std::optional<std::string> { return key + cert; }, ""},
      {"text around a certificate",
       [](const std::string& cert, const std::string&) -> std::optional<std::string> {
         return "issued for the tests\n" + cert + "end of file\n";
       },
       ""},
      {"broken base64",
       [](const std::string& cert, const std::string&) -> std::optional<std::string> {
         return cert + "-----BEGIN CERTIFICATE-----\nMIIB!!!!not*base64\n-----END CERTIFICATE-----\n";
       },
       "bad base64 decode"},
      {"no end line",
       [](const std::string&, const std::string&) -> std::optional<std::string> {
         return "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n";
       },
       "bad end line"},
      {"a section that is no certificate",
       [](const std::string&, const std::string&) -> std::optional<std::string> {
         return "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       },
       "wrong tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto path = tmp / "extra.pem";
    if (auto content = c.content(ca.cert_pem(), server.key_pem)) kb_test::write_file(path, *content);
    kb_test::CapturedLog log;
    auto ctx = tls::TlsContext::create(path);
    if (c.error.empty()) {
      ASSERT_TRUE(ctx) << ctx.error();
      EXPECT_TRUE(store_trusts(ctx->store(), server.cert_pem));
      EXPECT_EQ(certificates_in(ctx->store()), tls::builtin_root_count() + 1);
      EXPECT_TRUE(log.contains("trusting extra CA path=" + path.string() + " certs=1", "info"));
    } else {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error(), "extra CA " + path.string() + ": " + c.error);
      EXPECT_FALSE(log.contains("trusting extra CA"));
    }
  }
}

TEST(TlsContext, WithoutTheExtraCaItsServersAreNotTrusted) {
  NoSystemStore none;
  TestCa ca;
  const auto server = ca.issue({"localhost"});
  auto ctx = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(store_trusts(ctx->store(), server.cert_pem));
}

TEST(TlsContext, ExtraCaWithSeveralCertificatesCountsThemAll) {
  NoSystemStore none;
  TestCa a("CA one");
  TestCa b("CA two");
  TempDir tmp;
  kb_test::write_file(tmp / "both.pem", a.cert_pem() + b.cert_pem());
  kb_test::CapturedLog log;
  auto ctx = tls::TlsContext::create(tmp / "both.pem");
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(store_trusts(ctx->store(), a.issue({"localhost"}).cert_pem));
  EXPECT_TRUE(store_trusts(ctx->store(), b.issue({"localhost"}).cert_pem));
  EXPECT_TRUE(log.contains("certs=2", "info"));
}

// A client made from `config` for "localhost", handshaking with `server`.
struct ClientRun {
  int rc;
  long verify;
};
ClientRun run_client(const tls::ClientConfig& config, const transport_test::TlsServerContext& server) {
  SSL* client = SSL_new(config.get());
  SSL_set1_host(client, "localhost");
  SSL_set_tlsext_host_name(client, "localhost");
  ERR_clear_error();
  const int rc = transport_test::handshake_in_memory(client, server);
  const ClientRun run{rc, SSL_get_verify_result(client)};
  ERR_clear_error();
  SSL_free(client);
  return run;
}

TEST(TlsContext, BuiltConfigurationOffersItsAlpnListInOrder) {
  NoSystemStore none;
  TestCa ca;
  const auto cert = ca.issue({"localhost"});
  auto ctx = tls::TlsContext::create(ca.cert_file());
  ASSERT_TRUE(ctx);
  transport_test::TlsServerContext server(cert);

  EXPECT_EQ(run_client(ctx->build({"h2", "http/1.1"}), server).rc, 1);
  ASSERT_TRUE(server.last_hello());
  EXPECT_TRUE(server.last_hello()->alpn_offered);
  EXPECT_EQ(server.last_hello()->alpn, (std::vector<std::string>{"h2", "http/1.1"}));

  // Each configuration is its own: an empty list offers no ALPN at all.
  EXPECT_EQ(run_client(ctx->build({}), server).rc, 1);
  EXPECT_FALSE(server.last_hello()->alpn_offered);
}

TEST(TlsContext, BuiltConfigurationVerifiesAndRefusesOldProtocols) {
  NoSystemStore none;
  TestCa ca;
  const auto cert = ca.issue({"localhost"});
  auto trusting = tls::TlsContext::create(ca.cert_file());
  auto plain = tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(trusting);
  ASSERT_TRUE(plain);

  transport_test::TlsServerContext server(cert);
  const auto untrusted = run_client(plain->build({}), server);
  EXPECT_NE(untrusted.rc, 1);
  EXPECT_EQ(untrusted.verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  transport_test::TlsServerContext old_server(cert, TLS1_1_VERSION);
  EXPECT_NE(run_client(trusting->build({}), old_server).rc, 1);

  transport_test::TlsServerContext tls12(cert, TLS1_2_VERSION);
  EXPECT_EQ(run_client(trusting->build({}), tls12).rc, 1);
}

TEST(TlsContext, InstallsTheSharedStoreIntoAForeignContext) {
  NoSystemStore none;
  TestCa ca;
  const auto cert = ca.issue({"localhost"});
  auto ctx = tls::TlsContext::create(ca.cert_file());
  ASSERT_TRUE(ctx);

  // As libcurl makes it: its own (empty) store, its own ALPN list, old versions allowed.
  SSL_CTX* foreign = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(foreign, TLS1_VERSION);
  const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(foreign, alpn, sizeof alpn);
  ASSERT_TRUE(ctx->install_into(foreign));
  EXPECT_EQ(SSL_CTX_get_cert_store(foreign), ctx->store());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(foreign), TLS1_2_VERSION);

  transport_test::TlsServerContext server(cert);
  const tls::ClientConfig shared(foreign, tls::SslCtxFree{});
  EXPECT_EQ(run_client(shared, server).rc, 1);
  EXPECT_EQ(server.last_hello()->alpn, (std::vector<std::string>{"http/1.1"}));

  transport_test::TlsServerContext old_server(cert, TLS1_1_VERSION);
  EXPECT_NE(run_client(shared, old_server).rc, 1);
  // The store outlives the context it was installed into.
  EXPECT_EQ(certificates_in(ctx->store()), tls::builtin_root_count() + 1);
}

}  // namespace
