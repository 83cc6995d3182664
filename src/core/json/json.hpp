// JSON for records: one strict reader with exact error texts for the three
// input forms, and the compact writer.
//
//   Value, Kind, describe()             buffered content and the wording of a value
//   Cursor, TextCursor, TreeCursor      a cursor standing at a value (text / IPC / content)
//   read_string/read_bool/read_u16/...  value readers; read_optional, read_list, read_enum
//   RecordSpec, Field, read_record      a record's fields and the shared object/array rules
//   read_whole_text, read_text,         entry points: stored text (with " at line L column C"),
//   read_ipc, read_content, parse_content   IPC arguments, buffered content
//   invalid_type, missing_field, ...    the error texts
//   kMaxDepth, check_nesting,          the one nesting limit for JSON from outside;
//   parse_bounded                      nlohmann's tree of such text, read by the strict reader
//   write_string, ObjectWriter, ...     the compact written form; dump_compact for JSON
//                                       the core assembles itself (sorted keys)
#pragma once

#include "core/json/cursor.hpp"
#include "core/json/errors.hpp"
#include "core/json/nesting.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
