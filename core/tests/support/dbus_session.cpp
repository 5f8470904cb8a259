/*
 * Runs real D-Bus processes for tests and talks to them: a bus daemon on a socket in a given
 * directory, and gnome-keyring's secrets component on such a bus. The address the daemon prints
 * feeds the connection that `call` uses and the environment given to the keyring and to
 * secret-tool. The keyring's set-up waits until its name has an owner, and only then turns this
 * process's own session bus address to the private bus. It therefore has to come before other code
 * here opens the shared session bus. Most failures throw std::runtime_error; `owner_pid` and
 * `lookup` answer with nullopt instead.
 */
#include "support/dbus_session.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kb_test {
namespace {

// Takes over `error`: the text is copied before the free, because the message belongs to the
// error. A null error gives the fallback text.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

DbusDaemon::DbusDaemon(const std::filesystem::path& dir) {
  const auto config = dir / "bus.conf";
  {
    // The inner block closes the stream, so the buffered text is written out before dbus-daemon
    // reads the file.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << (dir / "bus").string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out) throw std::runtime_error("cannot write the bus configuration");
  }
  // `--print-address=1` writes the address to standard output, hence the pipe that `read_line`
  // reads below. `--nofork` keeps the daemon in the process started here, so `pid()` names the
  // daemon itself and the child object can stop it.
  ChildProcess::Options options;
  options.pipe_stdout = true;
  options.output = dir / "dbus-daemon.log";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                               "--print-address=1"},
      std::move(options));
  // The daemon prints its address once it listens, so after this line a client can connect without
  // retrying.
  address_ = daemon_->read_line(std::chrono::seconds(10));
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

DbusDaemon::~DbusDaemon() {
  // The connection exists only if some call needed it. It is closed while the daemon still runs,
  // then the daemon is stopped.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  daemon_.reset();
}

// Opens the connection on first use and keeps it for later calls; `connection_` is mutable so that
// the const queries can do this.
GDBusConnection* DbusDaemon::connection() const {
  if (connection_ == nullptr) {
    GError* error = nullptr;
    // The message-bus flag makes GIO send the Hello call that gives the connection its unique
    // name. Without it the daemon would not accept other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error("cannot connect to the test bus: " + take_message(error));
  }
  return connection_;
}

// With a `reply_type`, GLib turns a reply of another type into an error, so callers may unpack the
// result with the matching format string unchecked. A null `reply_type` accepts any reply. The
// returned pointer owns the reply, and strings borrowed from it with `&` formats end with it.
VariantPtr DbusDaemon::call(const std::string& dest, const std::string& path, const std::string& iface,
                            const std::string& method, GVariant* args, const char* reply_type, int timeout_ms) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection(), dest.c_str(), path.c_str(), iface.c_str(),
                                                method.c_str(), args,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) throw std::runtime_error(method + " failed: " + take_message(error));
  return VariantPtr(reply);
}

bool DbusDaemon::has_owner(const std::string& name) const {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name.c_str()), "(b)");
  // "b" writes a gboolean, which is as wide as an int; a C++ bool here would be overrun.
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

// Asks first and looks at the clock afterwards, so a name that already has an owner passes even
// with a limit of zero. The limit is checked between queries and does not cut short one that is
// under way.
void DbusDaemon::wait_for_name(const std::string& name, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_owner(name)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(name + " did not appear on the test bus");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
}

// A name without an owner makes the bus answer with an error, which `call` throws; here it becomes
// nullopt, as does any other failed call.
std::optional<std::uint32_t> DbusDaemon::owner_pid(const std::string& name) const {
  try {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// If the constructor throws, the static stays uninitialised and the next call tries again. The
// exit handler is registered only after a successful start, so it never deletes a half-built
// service.
SecretService& SecretService::shared() {
  static SecretService* service = [] {
    auto* s = new SecretService();
    std::atexit([] { delete service; });
    return s;
  }();
  return *service;
}

SecretService::SecretService() {
  bus_ = std::make_unique<DbusDaemon>(dir_.path());
  const auto home = dir_ / "home";
  const auto runtime = dir_ / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  // The password must not be empty: an empty one asks a graphical prompter.
  ChildProcess::Options options;
  // With XDG_DATA_HOME unset, the keyring's files fall back to a place under the temporary HOME.
  // Without the two display variables it cannot open a prompt on the desktop of whoever runs the
  // tests.
  options.env = environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                  {"HOME", home.string()},
                                  {"XDG_RUNTIME_DIR", runtime.string()},
                                  {"XDG_DATA_HOME", std::nullopt},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt}});
  options.output = dir_ / "gnome-keyring.log";
  // The shell returns the status of the last command in the pipe, the keyring's, and `--daemonize`
  // lets that command end while the service lives on in the background. `starter` is thus not the
  // service's process.
  ChildProcess starter(
      {"/bin/sh", "-c",
       "printf 'some-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize"},
      std::move(options));
  if (const int status = starter.wait(std::chrono::seconds(20)); status != 0) {
    throw std::runtime_error("gnome-keyring-daemon did not start (exit " + std::to_string(status) +
                             "; is gnome-keyring installed?)");
  }
  bus_->wait_for_name("org.freedesktop.secrets", std::chrono::seconds(10));
  // The bus knows which process owns the name, which gives the destructor the background daemon's
  // process id.
  keyring_pid_ = bus_->owner_pid("org.freedesktop.secrets");

  // From here on every Secret Service client of this process (libsecret)
  // talks to our bus. Its shared connection must not end the process when
  // the bus goes away at exit.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) throw std::runtime_error("cannot reach the test session bus: " + take_message(error));
  g_dbus_connection_set_exit_on_close(session, FALSE);
  g_object_unref(session);
}

// The keyring runs detached, so it is ended by its process id, and before its bus goes.
SecretService::~SecretService() {
  if (keyring_pid_) ::kill(static_cast<pid_t>(*keyring_pid_), SIGTERM);
  bus_.reset();
}

std::vector<std::string> SecretService::client_env() const {
  return environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
}

// A missing item and a failed secret-tool both end with a non-zero status, so both read as
// nullopt.
std::optional<std::string> SecretService::lookup(const std::string& service, const std::string& account) const {
  const RunResult r =
      run_program({"secret-tool", "lookup", "service", service, "username", account}, client_env());
  if (r.status != 0) return std::nullopt;
  return r.output;
}

// The secret goes in through the tool's standard input, not its arguments. The attributes must be
// the same two that `lookup` searches by.
void SecretService::store(const std::string& service, const std::string& account, const std::string& secret) const {
  const RunResult r = run_program(
      {"secret-tool", "store", "--label=test item", "service", service, "username", account}, client_env(), secret);
  if (r.status != 0) throw std::runtime_error("secret-tool store failed for " + account);
}

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretService = "org.freedesktop.Secret.Service";
// The password the daemon was started with (above).
constexpr const char* kKeyringPassword = "some-password";

}  // namespace

// The service answers "/" when the alias points to no collection. The path is borrowed from the
// reply, so it is copied before the reply goes.
std::string SecretService::default_collection() const {
  auto reply = bus_->call(kSecrets, kSecretsPath, kSecretService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  std::string collection = path != nullptr ? path : "/";
  if (collection == "/") throw std::runtime_error("the test keyring has no default collection");
  return collection;
}

void SecretService::lock_default() const {
  const std::string collection = default_collection();
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", collection.c_str());
  auto reply = bus_->call(kSecrets, kSecretsPath, kSecretService, "Lock", g_variant_new("(ao)", &objects), "(aoo)");
  const gchar* prompt = nullptr;
  GVariantIter* locked = nullptr;
  // "ao" hands over an iterator that must be freed here, while "&o" only borrows the prompt's path
  // from `reply`.
  g_variant_get(reply.get(), "(ao&o)", &locked, &prompt);
  const gsize count = g_variant_iter_n_children(locked);
  g_variant_iter_free(locked);
  // One locked object and the prompt path "/" mean that the lock took effect with no prompt left
  // to answer.
  if (count != 1 || std::string(prompt) != "/") throw std::runtime_error("the test keyring did not lock at once");
}

// Unlocks without a prompt by sending the password in the call itself, then reads the state back
// to decide whether it worked.
void SecretService::unlock_default() const {
  const std::string collection = default_collection();
  // A plain session: the password travels unencrypted over our private bus.
  auto opened = bus_->call(kSecrets, kSecretsPath, kSecretService, "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  GVariant* output = nullptr;
  // Borrowed from `opened`, which must therefore live until the secret below has been built.
  const gchar* session = nullptr;
  g_variant_get(opened.get(), "(v&o)", &output, &session);
  g_variant_unref(output);
  const std::string password = kKeyringPassword;
  // The Secret Service's secret structure: session path, parameters (none in a plain session), the
  // password's bytes and the content type. Each `@` inserts a ready-made value, and the call below
  // consumes the whole.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  bus_->call(kSecrets, kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret));
  if (default_locked()) throw std::runtime_error("the test keyring did not unlock");
}

bool SecretService::default_locked() const {
  auto reply = bus_->call(kSecrets, default_collection(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  // Get wraps the property in a variant; "v" returns a reference of its own, released below.
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  const bool locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  return locked;
}

}  // namespace kb_test
