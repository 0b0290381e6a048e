// What the monitor window tests share: a record connected through the scriptable test driver of
// kind 0 with a scripted module behind it and the monitor shown, and the texts of a monitor's 32
// value labels.
#pragma once

#include "ScriptedModule.h"
#include "TestDriverRecord.h"

#include "data/Dekl.h"
#include "drivers/Kdrv410.h"

#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <optional>

namespace testutil {

// A fresh record connected through the test library of kind 0.
inline bool ConnectRecord(TData& data, uint8_t address = 1) {
    data = TData{};
    return ConnectTestDriver(data, 0, address);
}

// "0"/"1" of Label33..Label64, DIN0/bit 0 first.
inline QString ValueTexts(const QWidget* form) {
    QString s;
    for (int i = 33; i <= 64; ++i)
        s += form->findChild<QLabel*>(QStringLiteral("Label%1").arg(i))->text();
    return s;
}

// A 32-character text of "0" with "1" at the given positions.
inline QString Ones(std::initializer_list<int> bits) {
    QString s(32, QLatin1Char('0'));
    for (int b : bits)
        s[b] = QLatin1Char('1');
    return s;
}

// The fixture of one monitor's test: init opens it, cleanup closes it.
template <typename Form> class MonitorFixture {
  protected:
    TData data;
    std::optional<ScriptedModule> module;
    std::unique_ptr<Form> form;

    // A fresh record connected to a module at the address, and the monitor shown on it.
    bool Open(uint8_t address) {
        testdrv::Reset();
        if (!ConnectRecord(data, address))
            return false;
        module.emplace();
        form = std::make_unique<Form>();
        form->Data = &data;
        form->show();
        return true;
    }
    void Close() {
        form.reset();
        module.reset();
        Disconnect(data);
    }

    QString Status() { return form->template findChild<QLabel*>("StatusPanel1")->text(); }

    // The rows of a tick without a usable connection: not connected, or connected without a handle.
    static void NoConnectionRows() {
        QTest::addColumn<bool>("connected");
        QTest::newRow("not connected") << false;
        QTest::newRow("connected, handle 0") << true;
    }
    // A copy of the record as the current row of NoConnectionRows has it.
    TData WithoutConnection() const {
        QFETCH(bool, connected);
        TData d = data;
        d.Connected = connected;
        if (connected)
            d.DriverHandle = 0;
        return d;
    }

    // A table of labels and buttons: where each stands and what it says.
    static void ControlColumns() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPoint>("where");
        QTest::addColumn<QString>("text");
    }
    // The current row of ControlColumns.
    void CheckControl() {
        QFETCH(QString, name);
        QFETCH(QPoint, where);
        QFETCH(QString, text);
        QWidget* w = form->template findChild<QWidget*>(name);
        QVERIFY(w);
        QCOMPARE(w->pos(), where);
        const auto* label = qobject_cast<QLabel*>(w);
        QCOMPARE(label ? label->text() : qobject_cast<QPushButton*>(w)->text(), text);
    }
};

} // namespace testutil
