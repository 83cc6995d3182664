// The plug-in "dialog": native message, question and file dialogs for the
// pages. Every dialog is modal to nothing and answers its call when the
// person closes it; the main loop keeps running meanwhile.
#pragma once

#include "framework/app_handle.hpp"

namespace halvrin::fw::plugins {

// Commands:
//   "message" {message, title?, kind?: "info"|"warning"|"error"} -> null
//   "ask"     {message, title?, kind?} -> true for "Ja", false otherwise
//   "confirm" {message, title?, kind?} -> true for "OK", false otherwise
//   "open"    {options?: {title?, multiple?, directory?}} -> path, list of paths, or null
//   "save"    {options?: {title?, defaultPath?}} -> path or null
// Main thread.
Plugin dialog_plugin();

}  // namespace halvrin::fw::plugins
