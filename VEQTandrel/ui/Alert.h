#pragma once

#include <QString>

#include <string>

class QMessageBox;
class QWidget;

namespace veq {

// Modal messages to the user. Every text is shown as plain text: a phone's name or a status line
// that looks like markup is shown as written, never rendered.
namespace Alert {

inline constexpr const char* kWindowTitle = "Morvane";

// Shows `message` with `informative` below it and the single default button, and waits until the
// user dismisses it. The answer is not read.
void run(QWidget* parent, const QString& message, const QString& informative);

// Says why the program cannot start, in the log and in an alert: `reason`, then `hint` after a blank
// line when there is one. Waits until the user dismisses the alert.
void startFailed(const std::string& reason, const QString& hint = {});

// Makes every label of the box (message and informative text) plain text.
void makePlain(QMessageBox& box);

} // namespace Alert

} // namespace veq
