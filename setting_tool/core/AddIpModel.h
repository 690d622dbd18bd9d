#pragma once
// The logic of the exception entry dialog: field layout per type, the checks of "Ok" in their
// order with their messages, and the change of the collections. It works on its own copy of
// the page's collections, in add mode and in edit mode alike.
#include <optional>

#include "setting_tool/core/ExceptionList.h"
#include "setting_tool/core/Ipv4Address.h"
#include "setting_tool/core/ToolStrings.h"

// Labels of the two address fields for a type; the second field is hidden for hosts.
struct AddressFieldLabels {
    const char* first;
    const char* second;  // empty when hidden
    bool secondShown;
};
AddressFieldLabels FieldLabelsFor(ExceptionType type);

class AddIpModel {
  public:
    // Add mode.
    explicit AddIpModel(const ExceptionCollections& collections) : collections_(collections) {}
    // Edit mode for `edited`, one of the rows of `collections`.
    AddIpModel(const ExceptionCollections& collections, ExceptionRow edited)
        : collections_(collections), edited_(std::move(edited)) {}

    bool IsEditMode() const { return edited_.has_value(); }
    // The set-up of the dialog: host and blank fields in add mode; in edit mode the entry's
    // type and its text split at the first "-" (a text without "-" leaves both blank).
    ExceptionType InitialType() const;
    AddressField InitialFirst() const;
    AddressField InitialSecond() const;

    // "Ok": nothing when the entry was taken into the collections, else the message to show
    // (the dialog then stays open).
    std::optional<UserMessage> Accept(ExceptionType type, const AddressField& first,
                                      const AddressField& second);

    const ExceptionCollections& Collections() const { return collections_; }

  private:
    bool IsEditedEntry_(ExceptionType type, const std::u16string& text) const;
    void RemoveEditedEntry_();

    ExceptionCollections collections_;
    std::optional<ExceptionRow> edited_;
};
