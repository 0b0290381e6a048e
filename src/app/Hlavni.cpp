#include "app/Hlavni.h"

#include "app/About.h"
#include "connection/Pripojeni.h"
#include "drivers/Connection.h"
#include "forms/Desktop.h"
#include "monitors/OkamCNT.h"
#include "monitors/OkamDIN.h"
#include "monitors/StatReg.h"
#include "qxproto/QxModule.h"
#include "settings/NastavAdr.h"
#include "settings/NastavDIN.h"
#include "settings/RestartModulu.h"
#include "ui_Hlavni.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QWindow>

#include <algorithm>
#include <new>
#include <utility>

namespace {

constexpr std::array<int, 4> kPanelWidths{140, 80, 120, 50};
constexpr QSize kOuterSize(600, 400);

// The shell takes names of at most 250 characters; a longer one is cut there rather than passed on
// to fail in an unpredictable place.
QString CutTo250(const QString& text) {
    std::u32string chars = text.toStdU32String();
    if (chars.size() <= 250)
        return text;
    chars.resize(250);
    return QString::fromStdU32String(chars);
}

std::unique_ptr<TData> NewRecord() {
    return std::make_unique<TData>();
}

} // namespace

void ShellOpenDocument(const QString& file, const QString& parameters, const QString& folder, int showMode) {
    const QString name = CutTo250(file);
    const QString dir = CutTo250(folder);
    // The desktop service takes neither parameters nor a show mode; the default action of the
    // document type applies. The folder only anchors a relative name.
    Q_UNUSED(parameters);
    Q_UNUSED(showMode);
    const QString path = (!dir.isEmpty() && QFileInfo(name).isRelative()) ? QDir(dir).filePath(name) : name;
    desktop::OpenUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

TForm1::TForm1(QWidget* parent) : TForm1(SettingsFilePath(), NewRecord, parent) {}

TForm1::TForm1(std::filesystem::path settingsFile, RecordFactory createRecord, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()), SettingsFile(std::move(settingsFile)),
      CreateRecord(createRecord ? std::move(createRecord) : RecordFactory(NewRecord)) {
    ui->setupUi(this);

    const std::array<const char*, 4> initial{" Modul", " Adresa", " Rychlost", ""};
    for (int i = 0; i < 4; ++i) {
        auto* panel = new QLabel(QString::fromUtf8(initial[i]), ui->StatusBar1);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i + 1));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setMinimumWidth(kPanelWidths[i]);
        // The last panel reaches to the right edge, so its longer message is not cut off.
        if (i < 3)
            panel->setFixedWidth(kPanelWidths[i]);
        ui->StatusBar1->addWidget(panel, i < 3 ? 0 : 1);
        Panels[i] = panel;
    }

    connect(ui->Pipojen1, &QAction::triggered, this, &TForm1::Pipojen1Click);
    connect(ui->NastavAdresaRychlost1, &QAction::triggered, this, &TForm1::NastavAdresaRychlost1Click);
    connect(ui->NastavDIN1, &QAction::triggered, this, &TForm1::NastavDIN1Click);
    connect(ui->RestartModulu1, &QAction::triggered, this, &TForm1::RestartModulu1Click);
    connect(ui->OkamCNT, &QAction::triggered, this, &TForm1::OkamCNTClick);
    connect(ui->OkamDIN1, &QAction::triggered, this, &TForm1::OkamDIN1Click);
    connect(ui->StatusRegistr1, &QAction::triggered, this, &TForm1::StatusRegistr1Click);
    connect(ui->Konec2, &QAction::triggered, this, &TForm1::Konec2Click);
    connect(ui->Oprogramu1, &QAction::triggered, this, &TForm1::Oprogramu1Click);
    connect(ui->Npovda2, &QAction::triggered, this, &TForm1::Npovda2Click);

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
    RightJustifyHelpMenu();
    try {
        Data = CreateRecord();
    } catch (const std::bad_alloc&) {
        Data.reset();
    }
    if (!Data) {
        SetPanelText(3, QStringLiteral(" Nelze vytvořit datové struktury programu"));
        return;
    }
    InitDefaults(Data.get());
    LoadSettings(Data.get(), SettingsFile);
}

// The help menu gets a menu bar of its own at the right-hand end of the row; both bars stay real
// menu bars, so keyboard navigation and accessibility tools see them as such.
void TForm1::RightJustifyHelpMenu() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("MenuRow"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    auto* helpBar = new QMenuBar(row);
    helpBar->setObjectName(QStringLiteral("HelpMenuBar"));
    ui->MainMenu1->removeAction(ui->Npovda1->menuAction());
    helpBar->addAction(ui->Npovda1->menuAction());

    rowLayout->addWidget(ui->MainMenu1, 1);
    rowLayout->addWidget(helpBar, 0);
    // Not QMainWindow::setMenuWidget: that would delete MainMenu1, which now lives in the row.
    layout()->setMenuBar(row);
}

void TForm1::FormClose() {
    if (!Data)
        return;
    // A settings dialog lets its write finish before it closes; the program ending does not wait,
    // since the driver is about to be closed under it.
    for (TSettingsDialog* dialog : findChildren<TSettingsDialog*>())
        dialog->Abandon();
    // A settings file that cannot be written must not keep the driver open; the operator learns
    // that the connection settings were not kept, then the program ends as usual.
    std::string reason;
    bool saved = false;
    try {
        saved = SaveSettings(Data.get(), SettingsFile, &reason);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!saved) {
        MsgBox::Show(this, QMessageBox::Warning, QString::fromUtf8(kApplicationTitle),
                     QStringLiteral("Nastavení připojení se nepodařilo uložit do souboru\n%1\n\n%2")
                         .arg(QDir::toNativeSeparators(QString::fromStdU16String(SettingsFile.u16string())),
                              QString::fromStdString(reason)));
    }
    CloseConnection(*Data);
    Data.reset();
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (Placed)
        return;
    Placed = true;
    // 600 x 400 is the outer size: take off the frame where the window system already reports it.
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    resize(kOuterSize.width() - frame.left() - frame.right(),
           kOuterSize.height() - frame.top() - frame.bottom());
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(kOuterSize.width() / 2, kOuterSize.height() / 2));
}

void TForm1::SetPanelText(int panel, const QString& text) {
    QLabel* label = Panels[panel];
    label->setText(text);
    // The panel widths were chosen for a smaller font than today's default: a panel grows rather
    // than cut its text.
    if (panel < 3)
        label->setFixedWidth(std::max(kPanelWidths[panel], label->sizeHint().width()));
    else
        // The last panel takes the rest of the row; should a narrow window still cut its message,
        // the tooltip holds it whole.
        label->setToolTip(text);
    label->repaint();
}

void TForm1::ShowModuleInStatusBar() {
    SetPanelText(0, QStringLiteral(" Modul  ") + QString::fromStdString(Data->ModuleName));
    SetPanelText(1, QStringLiteral(" Adresa  ") + QString::number(Data->ModuleAddress));
    SetPanelText(2, QStringLiteral(" Rychlost  ") + QString::number(Data->BaudRate) + QStringLiteral("Bd"));
}

void TForm1::HideCounterItem() {
    const QList<QAction*> top = ui->MainMenu1->actions();
    if (top.size() < 3 || !top[2]->menu())
        return;
    const QString wanted = QStringLiteral("Čítače");
    for (QAction* item : top[2]->menu()->actions()) {
        if (item->text().remove(QLatin1Char('&')).compare(wanted, Qt::CaseInsensitive) == 0) {
            item->setVisible(false);
            return;
        }
    }
}

void TForm1::ReportError(const char* what) {
    MsgBox::Show(this, QMessageBox::Critical, QString::fromUtf8(kApplicationTitle), QString::fromUtf8(what));
}

void TForm1::Pipojen1Click() {
    if (!Data)
        return;
    if (!ShowWithRecord<TFormPripojeni>())
        return;
    if (!qxproto::IdentificationHasCounters(Data->ModuleName))
        HideCounterItem();
    ShowModuleInStatusBar();
}

void TForm1::NastavAdresaRychlost1Click() {
    ShowWithRecord<TForm12>();
}

void TForm1::NastavDIN1Click() {
    ShowWithRecord<TFormNastavDIN>();
}

void TForm1::RestartModulu1Click() {
    ShowWithRecord<TFormRestartModulu>();
}

void TForm1::OkamCNTClick() {
    ShowWithRecord<TFormOkamCNT>();
}

void TForm1::OkamDIN1Click() {
    ShowWithRecord<TForm11>();
}

void TForm1::StatusRegistr1Click() {
    ShowWithRecord<TForm15>();
}

void TForm1::Konec2Click() {
    close();
}

void TForm1::Oprogramu1Click() {
    try {
        std::unique_ptr<TFormOProgramu> about(new TFormOProgramu(this));
        about->exec();
    } catch (const std::exception& e) {
        ReportError(e.what());
    }
}

void TForm1::Npovda2Click() {
    const QString file = QString::fromUtf8(kHelpFileName);
    // No folder in the name: the working folder decides, not the executable's folder.
    if (!QFileInfo(file).isFile()) {
        MsgBox::Show(this, QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle),
                     QStringLiteral("Nenalezen soubor ") + file);
        return;
    }
    ShellOpenDocument(file, QString(), QString(), kShowNormal);
}
