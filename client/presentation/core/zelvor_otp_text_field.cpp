#include "presentation/core/zelvor_otp_text_field.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>

OtpBox::OtpBox(QWidget *parent) : QLineEdit(parent) {
    setAlignment(Qt::AlignCenter);
    // A hint for on-screen keyboards only; any character is accepted.
    setInputMethodHints(Qt::ImhDigitsOnly);
    connect(this, &QLineEdit::textEdited, this, &OtpBox::changedByUser);
}

void OtpBox::keyPressEvent(QKeyEvent *event) {
    if (event == QKeySequence::Paste) {
        insertPasted(QApplication::clipboard()->text());
        event->accept();
        return;
    }
    // At most one typed character: typing into a filled box without a selection is dropped.
    const QString typed = event->text();
    if (!typed.isEmpty() && typed.at(0).isPrint() && !text().isEmpty() && !hasSelectedText() &&
        !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void OtpBox::focusInEvent(QFocusEvent *event) {
    QLineEdit::focusInEvent(event);
    emit focusGained();
}

void OtpBox::mousePressEvent(QMouseEvent *event) {
    // The middle button only pastes, on its release: it moves no caret.
    if (event->button() == Qt::MiddleButton) {
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
    // The press that gives the focus comes after the focus has put the caret at the end; it
    // would move the caret to where it landed, before the character, and a deletion would then
    // remove nothing. A press that selects (a triple click) keeps its selection.
    if (event->button() == Qt::LeftButton && !hasSelectedText()) end(false);
}

void OtpBox::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::MiddleButton) {
        // The X selection's paste, where the platform has one.
        QClipboard *clipboard = QApplication::clipboard();
        if (clipboard->supportsSelection() && rect().contains(event->position().toPoint()))
            insertPasted(clipboard->text(QClipboard::Selection));
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void OtpBox::dropEvent(QDropEvent *event) {
    // The drag over the box showed a caret where the text would land; it goes as the drag ends.
    QDragLeaveEvent leave;
    QLineEdit::dragLeaveEvent(&leave);
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    insertPasted(event->mimeData()->text());
    // A copy: the text stays where it was dragged from.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void OtpBox::insertPasted(const QString &text) {
    if (text.isEmpty()) return;
    if (text.size() >= 2) {
        emit pasted(text);
        return;
    }
    setText(text);
    emit changedByUser(text);
}

void OtpBox::contextMenuEvent(QContextMenuEvent *event) {
    // The standard menu's paste would go around the whole-paste rule; route it here.
    QMenu *menu = createStandardContextMenu();
    for (QAction *action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-paste")) {
            disconnect(action, nullptr, this, nullptr);
            connect(action, &QAction::triggered, this,
                    [this] { insertPasted(QApplication::clipboard()->text()); });
        }
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

ZelvorOTPTextField::ZelvorOTPTextField(Config config, QWidget *parent)
    : QWidget(parent), m_config(std::move(config)) {
    setObjectName(QStringLiteral("otpField"));
    setFixedWidth(m_config.width);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < kLength; ++i) {
        if (i > 0) row->addStretch(1);
        buildTextField(i);
        row->addWidget(m_boxes[static_cast<size_t>(i)]);
    }
}

QString ZelvorOTPTextField::getBorder(const QColor &colour) const {
    return QStringLiteral("border: 1px solid %1; border-radius: %2px;")
        .arg(colour.name(QColor::HexArgb))
        .arg(kRadius);
}

void ZelvorOTPTextField::buildTextField(int index) {
    auto *box = new OtpBox(this);
    box->setObjectName(QStringLiteral("otpBox%1").arg(index));
    box->setFixedSize(kBoxWidth, kBoxWidth);
    box->setFont(m_config.style);
    const ZelvorOtpFieldStyle &s = m_config.otpFieldStyle;
    box->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; %3 }"
                                      "QLineEdit:focus { %4 }"
                                      "QLineEdit:disabled { %5 }")
                           .arg(s.fillColor.name(QColor::HexArgb),
                                m_config.textColor.name(QColor::HexArgb),
                                getBorder(s.enabledBorderColor), getBorder(s.focusedBorderColor),
                                getBorder(s.disabledBorderColor)));
    m_boxes[static_cast<size_t>(index)] = box;
    connect(box, &OtpBox::changedByUser, this,
            [this, index](const QString &text) { boxChanged(index, text); });
    connect(box, &OtpBox::pasted, this, &ZelvorOTPTextField::handlePaste);
    connect(box, &OtpBox::focusGained, this, [this, index] { handleFocusChange(index); });
}

void ZelvorOTPTextField::boxChanged(int index, const QString &text) {
    if (text.size() >= 2) {
        handlePaste(text);
        return;
    }
    OtpBox *box = m_boxes[static_cast<size_t>(index)];
    if (text.isEmpty() && index != 0) {
        box->clearFocus();
        m_boxes[static_cast<size_t>(index - 1)]->setFocus(Qt::OtherFocusReason);
    }
    m_pin[static_cast<size_t>(index)] = text;
    if (!text.isEmpty()) {
        box->clearFocus();
        if (index + 1 != kLength)
            m_boxes[static_cast<size_t>(index + 1)]->setFocus(Qt::OtherFocusReason);
    }
    report();
}

void ZelvorOTPTextField::handlePaste(const QString &text) {
    const QString code = text.left(kLength);
    for (int k = 0; k < code.size(); ++k) {
        OtpBox *box = m_boxes[static_cast<size_t>(k)];
        // setText is no user edit, so the per-box change steps do not run for these.
        box->setText(code.mid(k, 1));
        box->deselect();
        m_pin[static_cast<size_t>(k)] = code.mid(k, 1);
    }
    m_boxes[kLength - 1]->setFocus(Qt::OtherFocusReason);
    report();
}

void ZelvorOTPTextField::handleFocusChange(int index) {
    OtpBox *box = m_boxes[static_cast<size_t>(index)];
    box->setCursorPosition(static_cast<int>(box->text().size()));
}

QString ZelvorOTPTextField::getCurrentPin() const {
    QString code;
    for (const QString &entry : m_pin) code += entry;
    return code;
}

void ZelvorOTPTextField::report() {
    const QString code = getCurrentPin();
    const bool allFilled =
        std::none_of(m_pin.begin(), m_pin.end(), [](const QString &e) { return e.isEmpty(); });
    if (allFilled && code.size() == kLength && m_config.onCompleted) m_config.onCompleted(code);
    if (m_config.onChanged) m_config.onChanged(code);
}
