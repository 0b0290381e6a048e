// The main window: menu, status bar, the one program data record, and the opening of every other
// window.
#pragma once

#include "data/Dekl.h"
#include "forms/MsgBox.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

class QLabel;

namespace Ui {
class TForm1;
}

// The task-bar text of the program and the caption of its message boxes.
inline constexpr const char* kApplicationTitle = "QX-7140C/45C/46C - nastavení modulu";
inline constexpr const char* kHelpFileName = "trivex_Napoveda.pdf";
inline constexpr int kShowNormal = 1;

// Hands a document to the desktop's default application for its type.
void ShellOpenDocument(const QString& file, const QString& parameters, const QString& folder, int showMode);

class TForm1 : public QMainWindow {
    Q_OBJECT

  public:
    // Creates the record; may return null or throw std::bad_alloc when it cannot.
    using RecordFactory = std::function<std::unique_ptr<TData>()>;

    // The settings file beside the executable.
    explicit TForm1(QWidget* parent = nullptr);
    TForm1(std::filesystem::path settingsFile, RecordFactory createRecord, QWidget* parent = nullptr);
    ~TForm1() override;

    // Null once creating it failed, and after the window has closed.
    TData* DataRecord() const { return Data.get(); }

    // Opens one window that works on the record: fresh for each use, owned by the main window,
    // shown modally and destroyed after it closed, also when showing it threw. False when there is
    // no record or when an error ended the showing (the error is then reported in a message box).
    template <class TWindow> bool ShowWithRecord() {
        if (!Data)
            return false;
        try {
            std::unique_ptr<TWindow> window(new TWindow(this));
            window->Data = Data.get();
            window->exec();
            return true;
        } catch (const std::exception& e) {
            ReportError(e.what());
            return false;
        }
    }

    void FormCreate();
    void FormClose();
    void Pipojen1Click();
    void NastavAdresaRychlost1Click();
    void NastavDIN1Click();
    void RestartModulu1Click();
    void OkamCNTClick();
    void OkamDIN1Click();
    void StatusRegistr1Click();
    void Konec2Click();
    void Oprogramu1Click();
    void Npovda2Click();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void RightJustifyHelpMenu();
    void SetPanelText(int panel, const QString& text);
    void ShowModuleInStatusBar();
    void HideCounterItem();
    void ReportError(const char* what);

    std::unique_ptr<Ui::TForm1> ui;
    std::array<QLabel*, 4> Panels{};
    std::unique_ptr<TData> Data;
    std::filesystem::path SettingsFile;
    RecordFactory CreateRecord;
    bool Placed = false;
};
