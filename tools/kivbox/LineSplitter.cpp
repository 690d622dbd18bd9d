/*
 * Feed walks `data` piece by piece between line feeds, carrying an unfinished line in partial_
 * across calls. dropping_ makes the bytes of an overlong line vanish until its line feed.
 */
#include "tools/kivbox/LineSplitter.h"

#include <string_view>

namespace kivbox {

void LineSplitter::Feed(const char* data, size_t size, std::vector<SplitLine>& lines) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
        size_t feed = rest.find('\n');
        std::string_view piece = rest.substr(0, feed);
        if (!dropping_) {
            // A line of exactly maxLength_ bytes is kept; one byte more reports it as overlong,
            // once.
            if (partial_.size() + piece.size() > maxLength_) {
                partial_.clear();
                dropping_ = true;
                lines.push_back(SplitLine{{}, true});
            } else {
                partial_.append(piece);
            }
        }
        if (feed == std::string_view::npos) {
            break;
        }
        if (!dropping_) {
            lines.push_back(SplitLine{std::move(partial_), false});
        }
        partial_.clear();
        dropping_ = false;
        rest.remove_prefix(feed + 1);
    }
}

}  // namespace kivbox
