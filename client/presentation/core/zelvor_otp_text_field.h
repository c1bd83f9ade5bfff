#pragma once
// A row of six one-character boxes for a one-time code. Typing moves the focus on, deleting
// moves it back, and a paste into any box fills the boxes from the first. The host learns the
// code only through the two callbacks; nothing here filters, masks or clears.
#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QWidget>
#include <array>
#include <functional>

enum class FieldStyle { box, underline };

struct ZelvorOtpFieldStyle {
    QColor fillColor = QColor::fromRgba(0xFFE0E7ED);
    QColor borderColor = QColor::fromRgba(0xFFE0E7ED);
    QColor focusedBorderColor = Qt::white;
    QColor disabledBorderColor = QColor::fromRgba(0xFFE0E7ED);
    QColor enabledBorderColor = QColor::fromRgba(0xFFE0E7ED);
    QColor errorBorderColor = QColor::fromRgba(0xFFF9433E);
};

// One box. It keeps one typed character, but hands a paste over whole, before any
// one-character limit could cut it. Every way text arrives at once (the paste keys, the menu's
// paste, a middle click with the X selection, a drop) goes to the field's paste rule, never into
// the box beside the character it holds. A press of the mouse leaves the caret after the
// box's character, so that a deletion removes it.
class OtpBox final : public QLineEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OtpBox)

  public:
    explicit OtpBox(QWidget *parent = nullptr);

  signals:
    void changedByUser(const QString &text);
    void pasted(const QString &text);
    void focusGained();

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

  private:
    // Text that arrives at once: two or more characters are a paste for the whole field; a
    // single one takes the box's place as a typed character would.
    void insertPasted(const QString &text);
};

class ZelvorOTPTextField final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorOTPTextField)

  public:
    static constexpr int kBoxWidth = 50;
    static constexpr int kRadius = 16;

    struct Config {
        int length = 6;
        int width = 360;
        QFont style;
        QColor textColor = Qt::black;
        ZelvorOtpFieldStyle otpFieldStyle;
        FieldStyle fieldStyle = FieldStyle::box;
        std::function<void(const QString &)> onChanged;
        std::function<void(const QString &)> onCompleted;
    };

    explicit ZelvorOTPTextField(Config config, QWidget *parent = nullptr);

    OtpBox *box(int index) const { return m_boxes.at(static_cast<size_t>(index)); }

  private:
    static constexpr int kLength = 6;

    void buildTextField(int index);
    QString getBorder(const QColor &colour) const;
    void boxChanged(int index, const QString &text);
    void handlePaste(const QString &text);
    void handleFocusChange(int index);
    void report();
    QString getCurrentPin() const;

    Config m_config;
    // The live state: the text last accepted in each box.
    std::array<QString, kLength> m_pin;
    std::array<OtpBox *, kLength> m_boxes{};
};
