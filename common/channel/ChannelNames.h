#pragma once
// The four named objects of the driver channel. Both sides take the names as a value, so tests
// and tools can run a channel of their own beside the real one.
#include <string>
#include <string_view>

inline constexpr char16_t kDriverChannelPrefix[] = u"Global\\KivDriver_KivAgent_Use_";

struct ChannelNames {
    std::u16string mapping;      // the 556-byte record, created by the agent
    std::u16string readDone;     // auto-reset event: the agent has taken the record
    std::u16string writeDone;    // auto-reset event: a writer has put a record
    std::u16string writerMutex;  // one writer at a time; the agent never uses it

    // The objects under another prefix than kDriverChannelPrefix.
    static ChannelNames WithPrefix(std::u16string_view prefix) {
        std::u16string base(prefix);
        return {base + u"File_Mapping", base + u"Read_Data_Done", base + u"Write_Data_Done",
                base + u"Write_One_Allowed_At_Same_Time_Mutex"};
    }
    // "Global\KivDriver_KivAgent_Use_File_Mapping" and its three companions.
    static ChannelNames Default() { return WithPrefix(kDriverChannelPrefix); }
};
