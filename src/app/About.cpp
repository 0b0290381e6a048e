#include "app/About.h"

#include "forms/Desktop.h"
#include "ui_About.h"

#include <QMouseEvent>
#include <QScreen>

// The logo lives in a resource of a static library, which registers itself only when asked to.
static void InitAboutResources() {
    Q_INIT_RESOURCE(About);
}

TFormOProgramu::TFormOProgramu(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TFormOProgramu>()) {
    InitAboutResources();
    ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(444, 198);
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());

    QPalette white = ui->Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    ui->Panel1->setPalette(white);
    ui->Image1->setPixmap(QPixmap(QStringLiteral(":/app/Logo.xpm")));
    ui->Image1->setAccessibleName(QStringLiteral("Logo programu Trivex"));
    QPalette link = ui->Label5->palette();
    link.setColor(QPalette::WindowText, Qt::blue);
    ui->Label5->setPalette(link);
    ui->Label5->installEventFilter(this);
    connect(ui->Button1, &QPushButton::clicked, this, &TFormOProgramu::Button1Click);
    FormCreate();
}

TFormOProgramu::~TFormOProgramu() = default;

void TFormOProgramu::FormCreate() {
    ui->Label2->setText(ui->Label2->text() + QString::fromUtf8(kProgramVersion));
    // Labels size themselves to their text, so a version or a larger font is never cut off.
    for (QLabel* label : {ui->Label1, ui->Label2, ui->Label3, ui->Label4, ui->Label5})
        label->adjustSize();
}

void TFormOProgramu::Button1Click() {
    accept();
}

// The link opens what it shows.
void TFormOProgramu::Label5Click() {
    desktop::OpenUrl(QUrl(ui->Label5->text()));
}

bool TFormOProgramu::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->Label5 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label5Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
