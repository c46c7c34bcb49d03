#pragma once
// Symbols of libkestrocom that other libraries and programs use.
#define KESTROCOM_API __attribute__((visibility("default")))
