#pragma once
// The settings tool's command line, the same for every front end:
//   --page N          opens the dialog on tab N (0 exceptions, 1 backend, 2 diagnostic);
//   --screenshots DIR saves a picture of each tab into DIR and ends (documentation pictures).
#include <string>
#include <vector>

inline constexpr int kToolPageCount = 3;

struct ToolOptions {
    int startPage = 0;
    std::string screenshotDirectory;  // empty: the dialog runs for the user

    bool operator==(const ToolOptions&) const = default;
};

// The options of `arguments` (without the program name). An unknown option or a bad value is
// logged and ignored: the dialog opens anyway.
ToolOptions ParseToolOptions(const std::vector<std::string>& arguments);
