/*
 * Sends the restart from the first button and shows the resulting text as status, leaving the
 * dialog open; the second button closes it as rejected. Whoever opens the dialog sets Data first,
 * since without it the first button does nothing.
 */
#include "settings/RestartModulu.h"

#include "drivers/RegisterSequences.h"
#include "ui_RestartModulu.h"

TFormRestartModulu::TFormRestartModulu(QWidget* parent) : TFormBase(parent), ui(new Ui::TFormRestartModulu) {
    ui->setupUi(this);
    FitDialog(QSize(329, 144), ui->StatusBar1, 50);
    // A restart is not undone: the safe button holds the focus, so Enter cancels.
    ui->Button2->setFocus();

    connect(ui->Button1, &QPushButton::clicked, this, &TFormRestartModulu::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TFormRestartModulu::Button2Click);
}

TFormRestartModulu::~TFormRestartModulu() {
    delete ui;
}

void TFormRestartModulu::Button1Click() {
    if (!Data)
        return;
    SetStatus(QString::fromStdString(RestartModule(*Data).text));
}

void TFormRestartModulu::Button2Click() {
    reject();
}
