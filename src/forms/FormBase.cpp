#include "forms/FormBase.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>

#include <algorithm>

TFormBase::TFormBase(QWidget* parent) : QDialog(parent) {}

void TFormBase::FitDialog(QSize clientArea, QStatusBar* bar, int panelWidth) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(clientArea);
    CentreOnScreen();

    // The form keeps its designed places; a font larger than the designed one widens a control
    // instead of clipping its text.
    for (QWidget* c : findChildren<QWidget*>()) {
        if (qobject_cast<QComboBox*>(c) || qobject_cast<QAbstractButton*>(c) ||
            (qobject_cast<QLabel*>(c) && c->parentWidget() != bar))
            c->resize(std::max(c->width(), c->sizeHint().width()), c->height());
    }

    FitLabels(bar);

    AddStatusPanel(bar, panelWidth, QStringLiteral(" "));
    bar->setSizeGripEnabled(false);
    const int height = bar->sizeHint().height();
    bar->setGeometry(0, clientArea.height() - height, clientArea.width(), height);
}

void TFormBase::FitLabels(const QStatusBar* bar) {
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->parentWidget() == bar)
            continue;
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
        const QWidget* field = label->buddy();
        if (field && field->parentWidget() == label->parentWidget() && field->x() > label->x() &&
            label->geometry().right() >= field->x())
            label->move(std::max(0, field->x() - label->width()), label->y());
    }
}

void TFormBase::CentreOnScreen() {
    // An explicit place also keeps the dialog from being centred over its parent when shown.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
}

void TFormBase::PaintWhite(std::initializer_list<QFrame*> panels) {
    for (QFrame* p : panels) {
        QPalette white = p->palette();
        white.setColor(QPalette::Window, Qt::white);
        p->setPalette(white);
    }
}

void TFormBase::AddStatusPanel(QStatusBar* bar, int minWidth, const QString& text) {
    Panel = new QLabel(text, bar);
    Panel->setObjectName(QStringLiteral("StatusPanel1"));
    Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel->setMinimumWidth(minWidth);
    bar->addWidget(Panel, 1);
}

QString TFormBase::StatusText() const {
    return Panel ? Panel->text() : QString();
}

void TFormBase::SetStatus(const QString& text) {
    Panel->setText(text);
    // The exchange that follows blocks the message loop; the text must show before it.
    Panel->repaint();
}

void TFormBase::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}
