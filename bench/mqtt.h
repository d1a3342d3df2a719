#pragma once
// The MQTT case: COM -> one local mosquitto -> many mosquitto_sub, through
// tarvelin's --mqtt or through the chain a user builds without it (socat
// from the FIFO into mosquitto_pub -l, one message per line).

#include "scenarios.h"

// The broker and its clients for the MQTT case.
struct MqttTools {
    std::string broker, sub, pub;
};

Result run_mqtt(Env& env, MqttTools const& tools, Bridge b, Case const& c);
