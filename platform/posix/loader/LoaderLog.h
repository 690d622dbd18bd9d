#pragma once
// The loader's debug output: off unless KIV_LOADER_DEBUG is set to a non-empty value (setuid
// programs ignore it); then one line per event on stderr. Keeps errno.
namespace kivws2 {

void LoaderLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivws2
