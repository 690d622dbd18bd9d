#pragma once
// An IPv4 address field: four number boxes of 0-255. Blank when all four are empty; a part
// left empty in a partly filled field reads as 0.
#include <QWidget>
#include <array>

#include "setting_tool/core/Ipv4Address.h"

class QLineEdit;

class IpAddressEdit : public QWidget {
    Q_OBJECT

  public:
    explicit IpAddressEdit(QWidget* parent = nullptr);

    AddressField address() const;
    void setAddress(const AddressField& address);
    void clear();
    QLineEdit* part(int index) const { return parts_[static_cast<size_t>(index)]; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void focusPart_(int index);

    std::array<QLineEdit*, 4> parts_{};
};
