#pragma once
// logind for tests: Debian's python3-dbusmock with its "logind" template on a
// private bus of its own. Give address() as DBUS_SYSTEM_BUS_ADDRESS to the
// code under test. Methods can be replaced to make logind refuse or hang.

#include "support/dbus_session.hpp"
#include "support/test_support.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kb_test {

struct Inhibitor {
  std::string what, who, why, mode;
  bool operator==(const Inhibitor&) const = default;
};

// For gtest's messages.
inline void PrintTo(const Inhibitor& i, std::ostream* os) {
  *os << '{' << i.what << ", " << i.who << ", " << i.why << ", " << i.mode << '}';
}

class LogindMock {
public:
  LogindMock();
  ~LogindMock();
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  const std::string& address() const { return bus_->address(); }

  // Replaces (or adds) a method of org.freedesktop.login1.Manager with Python
  // code run by the mock: arguments in `args`, result in `ret`.
  void add_method(const std::string& name, const std::string& in_sig, const std::string& out_sig,
                  const std::string& code);
  // The locks logind holds now (those of the template's own Inhibit, which
  // drops one when its descriptor is closed by every holder).
  std::vector<Inhibitor> inhibitors() const;

  // Stops the mock (and its bus) before the object goes.
  void stop();

private:
  TempDir dir_;
  std::unique_ptr<DbusDaemon> bus_;
  std::unique_ptr<ChildProcess> mock_;
};

}  // namespace kb_test
