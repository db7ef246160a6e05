#pragma once

#include "Platform/Notifier.hpp"

namespace trov {

class AppModel;

// The person clicked one of the application's notifications: a plugged-in
// disk's offer ("volumePath" and "volumeName" in its user info) offers that
// disk's ingest while it is still mounted; every other one brings the
// Settings window forward. Runs on the main queue; nothing without a model.
void answerNotification(AppModel* model, const NotificationAnswer& answer);

}  // namespace trov
