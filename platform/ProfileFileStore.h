#pragma once
// The backend's store of profile files under the profile functions of platform/ProfileFile.h:
// parsed reads from a per-process cache checked against the file on every call, and locked,
// atomic rewrites (see platform/ProfileFile.h for the rules both backends keep).
#include <functional>
#include <memory>
#include <string>

#include "platform/ProfileDocument.h"

namespace platform {

// The current contents of the file (UTF-8 path); an empty document when it is missing,
// unreadable or too large.
std::shared_ptr<const ProfileDocument> ReadProfileFile(const std::string& path);
// Applies the edits to the current file under the file's lock and replaces it when `apply`
// tells that it changed; false (logged by `function`) when it could not be rewritten.
bool CommitProfileFile(const std::string& path, const char* function,
                       const std::function<bool(ProfileDocument&)>& apply);

}  // namespace platform
