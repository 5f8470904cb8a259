// The library and standard headers that most test files include, compiled once
// per build tree and loaded by every test executable's units (see
// kb_test_area in cmake/KbWarnings.cmake): parsing them again was an eighth
// to a quarter of a test unit's compile time. Only headers from outside this
// tree belong here, so that editing our own headers rebuilds nothing more
// than before.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>
