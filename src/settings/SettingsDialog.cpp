#include "settings/SettingsDialog.h"

#include "app/Forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QShowEvent>
#include <QStatusBar>

#include <algorithm>

class TSettingsDialog::Host : public SequenceHost {
  public:
    explicit Host(TSettingsDialog& dialog) : dialog_(dialog) {}
    void ShowStatus(const std::string& text) override { dialog_.SetStatus(QString::fromStdString(text)); }
    bool LetMessagesRun() override {
        if (dialog_.Closing)
            return false;
        QCoreApplication::processEvents();
        return !dialog_.Closing;
    }

  private:
    // The dialog outlives the sequence: a modal loop ends only once the handler that let messages
    // run has returned to it.
    TSettingsDialog& dialog_;
};

TSettingsDialog::TSettingsDialog(QWidget* parent) : QDialog(parent) {}

void TSettingsDialog::Arrange(QSize clientArea, QStatusBar* bar, int panelWidth) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(clientArea);
    forms::CentreOnScreen(this);

    // The form keeps its designed places; a font larger than the designed one widens a control
    // instead of clipping its text.
    for (QWidget* c : findChildren<QWidget*>()) {
        if (qobject_cast<QComboBox*>(c) || qobject_cast<QAbstractButton*>(c) ||
            (qobject_cast<QLabel*>(c) && c->parentWidget() != bar))
            c->resize(std::max(c->width(), c->sizeHint().width()), c->height());
    }

    Panel = new QLabel(QStringLiteral(" "), bar);
    Panel->setObjectName(QStringLiteral("StatusPanel1"));
    Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel->setMinimumWidth(panelWidth);
    // The only panel reaches to the right edge, so a long progress text is not cut off.
    bar->addWidget(Panel, 1);
    bar->setSizeGripEnabled(false);
    const int height = bar->sizeHint().height();
    bar->setGeometry(0, clientArea.height() - height, clientArea.width(), height);
}

QString TSettingsDialog::StatusText() const {
    return Panel ? Panel->text() : QString();
}

void TSettingsDialog::SetStatus(const QString& text) {
    Panel->setText(text);
    Panel->repaint();
}

SequenceOutcome TSettingsDialog::RunSequence(const std::function<SequenceOutcome(SequenceHost&)>& sequence,
                                             const QList<QWidget*>& starters, OnClose onClose) {
    if (Busy)
        return SequenceOutcome::Stopped;
    MustFinish = onClose == OnClose::Finish;
    // Undone however the sequence ends, so that the dialog never stays locked.
    struct Scope {
        TSettingsDialog& dialog;
        QPointer<QWidget> focus = QApplication::focusWidget();
        QList<QPointer<QWidget>> disabled;
        Scope(TSettingsDialog& d, const QList<QWidget*>& starters) : dialog(d) {
            dialog.Busy = true;
            for (QWidget* w : starters) {
                if (w->isEnabled()) {
                    w->setEnabled(false);
                    disabled << w;
                }
            }
        }
        ~Scope() {
            for (const QPointer<QWidget>& w : disabled) {
                if (w)
                    w->setEnabled(true);
            }
            // Disabling the clicked button moved the focus away; give it back.
            if (focus && !dialog.Closing && focus->isEnabled())
                focus->setFocus();
            dialog.Busy = false;
            dialog.MustFinish = false;
        }
    } scope(*this, starters);
    Host host(*this);
    const SequenceOutcome outcome = sequence(host);
    if (PendingClose) {
        const int result = *PendingClose;
        PendingClose.reset();
        setEnabled(true);
        Closing = true;
        // The handler that started the sequence sends nothing after it; the modal loop ends once
        // that handler has returned.
        QDialog::done(result);
    }
    return outcome;
}

void TSettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        Closing = false;
        PendingClose.reset();
    }
}

void TSettingsDialog::done(int result) {
    if (Busy && MustFinish && !Closing) {
        // The first way of closing decides the result; the dialog takes no input meanwhile.
        if (!PendingClose)
            PendingClose = result;
        setEnabled(false);
        return;
    }
    Closing = true;
    QDialog::done(result);
}

void TSettingsDialog::Abandon() {
    PendingClose.reset();
    setEnabled(true);
    Closing = true;
    QDialog::done(QDialog::Rejected);
}
