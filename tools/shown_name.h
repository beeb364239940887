// File names as messages show them: one line per file whatever the name.
#ifndef SEPIA_TOOLS_SHOWN_NAME_H_
#define SEPIA_TOOLS_SHOWN_NAME_H_

#include <string>

namespace sepia {

// `name` as it is, or, when it holds a control character, quoted as the
// shell reads it back and as GNU ls shows it: $'a\nb.png'.
std::string ShownName(const std::string& name);

}  // namespace sepia

#endif  // SEPIA_TOOLS_SHOWN_NAME_H_
