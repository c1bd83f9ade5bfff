#pragma once
#include <QWidget>
#include <functional>

#include "presentation/core/zc_switch.h"

// A label taking the free width, then a ZelvorSwitch in the theme's colours.
class ZelvorLabelledSwitched final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorLabelledSwitched)

  public:
    ZelvorLabelledSwitched(const QString &label, bool value, std::function<void(bool)> onChanged,
                           QWidget *parent = nullptr);
    ZelvorSwitch *toggle() const { return m_switch; }

  private:
    ZelvorSwitch *m_switch;
};
