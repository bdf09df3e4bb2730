// Alert messages: the alert file, selection and variable substitution.
#pragma once
#include <cstddef>
#include <cstdint>

#include "upslink/message.h"

inline constexpr int kAlertRecords = 162;
inline constexpr int kAlertRecordSize = 148;
// A filled text stays shorter than a message's payload.
inline constexpr std::size_t kReplaceBound = kLinkPayloadSize;

extern const uint8_t (&AlertTable)[kAlertRecords][kAlertRecordSize];
extern const bool& AlertMessagesLoaded;
extern const char (&AlertFileTime)[32];

bool LoadAlertMessages();
int AlertFileChanged();
void SelectAlertMessage(uint16_t number);
// Replaces the six variables in `text` (a store of `store` bytes, never overrun).
void FillAlertVariables(char* text, std::size_t store, int number, int16_t minutes);
void ReplaceVariable(char* text, std::size_t store, const char* variable, const char* value);
// The alert check of the poll cycle's first step.
void CheckAlertMessages();
