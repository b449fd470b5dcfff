#pragma once

// What the window application's tests share: the offscreen QApplication, waiting on its event loop,
// and answering modal dialogs.

#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace veq {

namespace veqtest {

// The process's QApplication, made on first use (on the offscreen platform unless QT_QPA_PLATFORM
// names another).
QApplication& testApplication();

// The base of fixtures that hold widgets: the QApplication exists before their members do, and a
// message box that nobody answers (an unexpected alert in a modal loop) fails the test and is closed
// instead of waiting for a user forever.
class WidgetTest : public ::testing::Test {
public:
    ~WidgetTest() override;

protected:
    static constexpr std::chrono::seconds kUnansweredBoxLimit{20};

    WidgetTest();

private:
    std::unique_ptr<QObject> watchdog_;
};

// Runs the event loop until `condition` holds or the time is up; true when it holds.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The message box on screen, or null.
QMessageBox* visibleMessageBox();

// Hands the next message box that shows to `answer` (from the event loop, so also while a modal
// exec() waits). Stops watching when the object goes.
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QMessageBox&)> answer);
    ~ModalAnswerer();
    ModalAnswerer(const ModalAnswerer&) = delete;
    ModalAnswerer& operator=(const ModalAnswerer&) = delete;

    int answered() const { return *answered_; }

private:
    std::unique_ptr<QObject> watcher_;
    std::shared_ptr<int> answered_;
};

// What a message box showed, as a reader sees it: without the zero-width spaces that let long words
// wrap.
struct ShownMessage {
    QString text;
    QString informativeText;
    bool plain = false; // every label of it plain text
};
ShownMessage shownMessage(QMessageBox& box);

} // namespace veqtest

} // namespace veq
