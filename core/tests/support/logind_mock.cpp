#include "support/logind_mock.hpp"

#include <stdexcept>

namespace kb_test {
namespace {
constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
}  // namespace

LogindMock::LogindMock() {
  bus_ = std::make_unique<DbusDaemon>(dir_.path());
  ChildProcess::Options options;
  // Debian's own interpreter, where python3-dbusmock is installed.
  options.env = environment_with({{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"PYTHONPATH", std::nullopt}});
  options.output = dir_ / "logind-mock.log";
  mock_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, std::move(options));
  try {
    bus_->wait_for_name(kName, std::chrono::seconds(15));
  } catch (const std::runtime_error&) {
    throw std::runtime_error("the logind mock did not start (is python3-dbusmock installed?)");
  }
}

LogindMock::~LogindMock() { stop(); }

// The mock goes before the bus it is connected to. Both pointers are left empty, so the destructor
// has nothing more to do after an explicit stop().
void LogindMock::stop() {
  if (mock_) {
    mock_->stop();
    mock_.reset();
  }
  bus_.reset();
}

void LogindMock::add_method(const std::string& name, const std::string& in_sig, const std::string& out_sig,
                            const std::string& code) {
  bus_->call(kName, kPath, "org.freedesktop.DBus.Mock", "AddMethod",
             g_variant_new("(sssss)", kManager, name.c_str(), in_sig.c_str(), out_sig.c_str(), code.c_str()));
}

std::vector<Inhibitor> LogindMock::inhibitors() const {
  auto reply = bus_->call(kName, kPath, kManager, "ListInhibitors", nullptr, "(a(ssssuu))");
  std::vector<Inhibitor> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(ssssuu))", &iter);
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  guint32 uid = 0, pid = 0;
  // The & formats lend pointers instead of copies, so the strings are copied into the Inhibitor
  // before the next turn. uid and pid are read only to match the signature.
  while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
    out.push_back(Inhibitor{what, who, why, mode});
  }
  g_variant_iter_free(iter);
  return out;
}

}  // namespace kb_test
