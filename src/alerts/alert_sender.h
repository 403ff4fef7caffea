// One delivery attempt of an alert to an audit server over the client socket.
#pragma once
#include <string>

#include "alerts/alert_report.h"

AlertSendResult SendAlert(const std::string& host, const Alert& a, const AlertSettings& s,
                          uint32_t serial);
