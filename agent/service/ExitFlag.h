#pragma once
// The process-wide exit flag every worker loop polls: 0 while running, 1 once stopping.
int IsExiting();
void SetExiting(int value);
