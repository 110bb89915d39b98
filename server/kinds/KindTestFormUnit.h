#pragma once
// The test dialogs of the member-card and hand-tag kinds, handed to the main
// window's test action. The window shows one only while its kind is served
// and its device is installed.
void RegisterKindTestForms();
