// The texts a label showed at each of its paints, consecutive repeats once: what the operator saw,
// in order, while a handler still ran. It tells a text painted at once from one that is only
// painted after the handler has returned.
#pragma once

#include <QEvent>
#include <QLabel>
#include <QObject>
#include <QStringList>

namespace testui {

class PaintLog : public QObject {
  public:
    explicit PaintLog(QLabel* panel) : panel_(panel) { panel->installEventFilter(this); }
    QStringList texts;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == panel_ && event->type() == QEvent::Paint &&
            (texts.isEmpty() || texts.last() != panel_->text()))
            texts << panel_->text();
        return false;
    }

  private:
    QLabel* panel_;
};

} // namespace testui
