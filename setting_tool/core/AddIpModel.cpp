/*
 * Implements the entry dialog's model: the field labels for each type, the set-up values split
 * from an edited entry's text, and Accept, which runs its checks in a fixed order and then changes
 * the private copy of the collections. In edit mode a successful Accept first removes the edited
 * entry and then adds the new one, so an unchanged edit is not counted as a duplicate of itself.
 * Hosts go into a keyed collection; networks and ranges are appended to lists of (type, text)
 * pairs.
 */
#include "setting_tool/core/AddIpModel.h"

#include <algorithm>

namespace {

// True when any pair carries exactly `text`; the int half of the pair is not compared.
bool ContainsText(const std::vector<std::pair<int, std::u16string>>& entries,
                  const std::u16string& text) {
    return std::any_of(entries.begin(), entries.end(),
                       [&text](const auto& entry) { return entry.second == text; });
}

// Removes only the first pair whose text matches; any later copies stay.
void EraseFirst(std::vector<std::pair<int, std::u16string>>& entries, const std::u16string& text) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&text](const auto& entry) { return entry.second == text; });
    if (found != entries.end()) {
        entries.erase(found);
    }
}

}  // namespace

// Any type other than network or range, host included, gets the single-field layout.
AddressFieldLabels FieldLabelsFor(ExceptionType type) {
    switch (type) {
        case kNetworkIp:
            return {"IP Address:", "Mask:", true};
        case kRangeIp:
            return {"Range start:", "Range end:", true};
        case kHostIp:
            break;
    }
    return {"IP Address:", "", false};
}

ExceptionType AddIpModel::InitialType() const {
    return edited_ ? edited_->type : kHostIp;
}

AddressField AddIpModel::InitialFirst() const {
    if (!edited_) {
        return std::nullopt;
    }
    if (edited_->type == kHostIp) {
        return ParseAddressText(edited_->text);
    }
    const size_t dash = edited_->text.find(u'-');
    if (dash == std::u16string::npos) {
        return std::nullopt;
    }
    return ParseAddressText(std::u16string_view(edited_->text).substr(0, dash));
}

AddressField AddIpModel::InitialSecond() const {
    if (!edited_ || edited_->type == kHostIp) {
        return std::nullopt;
    }
    const size_t dash = edited_->text.find(u'-');
    if (dash == std::u16string::npos) {
        return std::nullopt;
    }
    return ParseAddressText(std::u16string_view(edited_->text).substr(dash + 1));
}

// Type and text must both match, so the same text under another type still counts as a duplicate.
bool AddIpModel::IsEditedEntry_(ExceptionType type, const std::u16string& text) const {
    return edited_ && edited_->type == type && edited_->text == text;
}

void AddIpModel::RemoveEditedEntry_() {
    if (!edited_) {
        return;
    }
    switch (edited_->type) {
        case kHostIp:
            collections_.hosts.erase(edited_->text);
            break;
        case kNetworkIp:
            EraseFirst(collections_.networks, edited_->text);
            break;
        case kRangeIp:
            EraseFirst(collections_.ranges, edited_->text);
            break;
    }
}

std::optional<UserMessage> AddIpModel::Accept(ExceptionType type, const AddressField& first,
                                              const AddressField& second) {
    if (!first) {
        return WarningMessage(IDS_VALUE_REQUIRED);
    }
    // A blank second field reads as 0.0.0.0, which fails the host check: a range without its
    // end gets 119 before the check for a blank field is reached.
    const Ipv4Octets secondOctets = second.value_or(Ipv4Octets{});
    // Networks skip the host check here; their first address is judged by its class further down.
    if (type == kHostIp || type == kRangeIp) {
        if (!IsValidHostAddress(*first)) {
            return BoxMessage(IDS_INVALID_IP);
        }
        if (type == kRangeIp && !IsValidHostAddress(secondOctets)) {
            return BoxMessage(IDS_INVALID_IP);
        }
    }
    if (type == kHostIp) {
        const std::u16string text = FormatAddress(*first);
        if (collections_.hosts.count(text) != 0 && !IsEditedEntry_(type, text)) {
            return BoxMessage(IDS_HOST_DUPLICATE);
        }
        // Runs only after every check has passed, so a refused Accept leaves the edited entry in
        // place.
        RemoveEditedEntry_();
        collections_.hosts.insert(text);
        return std::nullopt;
    }
    if (!second) {
        return WarningMessage(IDS_VALUE_REQUIRED);
    }
    // Network and range entries are stored as "first-second", the form that InitialFirst and
    // InitialSecond split again.
    const std::u16string text = FormatAddress(*first) + u"-" + FormatAddress(*second);
    if (type == kNetworkIp) {
        // Only a first address of class A, B or C is accepted, and the mask is then checked
        // against that class.
        const AddressClass addressClass = ClassOfAddress(*first);
        if (addressClass != AddressClass::A && addressClass != AddressClass::B &&
            addressClass != AddressClass::C) {
            return BoxMessage(IDS_INVALID_IP);
        }
        if (!IsValidMask(addressClass, *second)) {
            return WarningMessage(IDS_INVALID_MASK);
        }
        if (ContainsText(collections_.networks, text) && !IsEditedEntry_(type, text)) {
            return BoxMessage(IDS_NETWORK_DUPLICATE);
        }
        RemoveEditedEntry_();
        // Appended at the end, so an edited network moves to the last place in its list.
        collections_.networks.emplace_back(kNetworkIp, text);
        return std::nullopt;
    }
    if (ContainsText(collections_.ranges, text) && !IsEditedEntry_(type, text)) {
        return BoxMessage(IDS_RANGE_DUPLICATE);
    }
    RemoveEditedEntry_();
    collections_.ranges.emplace_back(kRangeIp, text);
    return std::nullopt;
}
