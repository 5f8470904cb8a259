#pragma once
// The project's JSON kit: parsing (json/value.hpp), the reader's messages
// (json/reader.hpp), writing (json/write.hpp) and the declarative record
// mapping (json/codec.hpp). Every record of the project reads and writes JSON
// through it; nothing else parses JSON.

#include "json/codec.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
