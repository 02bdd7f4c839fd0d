// The same load as the relay's, against a Mosquitto broker: `receivers`
// subscribers (QoS 1, persistent sessions), `senders` threads each keeping
// `in_flight` publications unacknowledged by the broker at most (1: one at a
// time, as a sender waiting for each HTTP answer), the
// subscribers acknowledging every delivery. The broker runs with persistence on,
// on a free loopback port, from a temporary configuration and folder.
#pragma once

#include <optional>
#include <string>

#include "load_figures.h"

struct BrokerLoad {
  int receivers = 200;
  int senders = 4;
  int messages = 40000;
  int payload = 1024;
  int in_flight = 1;
};

// Whether this build can run the broker's load; when not, `why` says why.
bool broker_load_available(std::string& why);

// Runs the load; nullopt (with `why`) when the broker could not be started or
// the load could not be set up.
std::optional<LoadFigures> run_broker_load(const BrokerLoad& load, std::string& why);
