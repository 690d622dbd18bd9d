#pragma once
#include <QIcon>

// The program's icon, drawn at start so the program carries no image files.
QIcon KivAppIcon();
