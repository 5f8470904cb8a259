// The dispatcher serves exactly the commands the page's IPC client declares,
// in its order and with its argument keys (ui/src/ipc/types.ts).

#include "ipc/command.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ipc_test {
namespace {

namespace app = kestrun_broadcaster_app;

struct PageCommand {
  std::string name;
  std::vector<std::string> keys;
  bool operator==(const PageCommand&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PageCommand& c) {
  out << c.name << "(";
  for (const auto& k : c.keys) out << k << " ";
  return out << ")";
}

// The entries of the page's `CommandMap`: a name, then its argument keys.
std::vector<PageCommand> page_commands() {
  const std::string text = kb_test::read_file(std::string(KB_SOURCE_DIR) + "/ui/src/ipc/types.ts");
  const auto begin = text.find("export interface CommandMap {");
  EXPECT_NE(begin, std::string::npos);
  const auto end = text.find("\n}", begin);
  std::istringstream body(text.substr(begin, end - begin));
  const std::regex entry(R"(^\s+(\w+): \{ args: (undefined|\{ (.*) \}); result: .*$)");
  const std::regex key(R"((\w+): )");
  std::vector<PageCommand> out;
  for (std::string line; std::getline(body, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    PageCommand c{m[1].str(), {}};
    // Only the keys at the top of the argument object.
    const std::string args = m[3].str();
    int depth = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == '{') ++depth;
      if (args[i] == '}') --depth;
      std::smatch k;
      const std::string rest = args.substr(i);
      if (depth == 0 && (i == 0 || (i >= 2 && args.compare(i - 2, 2, "; ") == 0)) &&
          std::regex_search(rest, k, key, std::regex_constants::match_continuous)) {
        c.keys.push_back(k[1].str());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

TEST(PageCommands, TheDispatcherServesThePagesThirtyFiveInOrderWithTheirKeys) {
  std::vector<PageCommand> served;
  for (const auto& c : app::ipc::command_table()) {
    PageCommand p{std::string(c.name), {}};
    for (const auto& a : c.args) p.keys.emplace_back(a.key);
    served.push_back(std::move(p));
  }
  const auto page = page_commands();
  EXPECT_EQ(page.size(), 35u);
  EXPECT_EQ(served, page);
}

}  // namespace
}  // namespace ipc_test
