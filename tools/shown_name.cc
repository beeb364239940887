/*
 * Returns a name unchanged unless it holds a control character, and otherwise rebuilds it byte by
 * byte inside $'...'. Backslashes and quotes are escaped only in that quoted form. Bytes from 0x80
 * up pass through, so UTF-8 names stay readable.
 */
#include "tools/shown_name.h"

#include <algorithm>
#include <cstdio>

namespace sepia {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string ShownName(const std::string& name) {
  if (std::none_of(name.begin(), name.end(), [](char c) { return IsControl(c); })) return name;
  std::string shown = "$'";
  for (const char c : name) {
    switch (c) {
      case '\a':
        shown += "\\a";
        break;
      case '\b':
        shown += "\\b";
        break;
      case '\f':
        shown += "\\f";
        break;
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\v':
        shown += "\\v";
        break;
      case '\\':
        shown += "\\\\";
        break;
      case '\'':
        shown += "\\'";
        break;
      default:
        if (IsControl(static_cast<unsigned char>(c))) {
          char octal[5];
          // Always three digits, so that a digit after it is not read as part of the escape: ESC
          // becomes \033.
          std::snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(c));
          shown += octal;
        } else {
          shown += c;
        }
    }
  }
  return shown + "'";
}

}  // namespace sepia
