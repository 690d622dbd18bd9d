#include <cstdio>
#include <memory>

#include "common/log/Log.h"
#include "common/log/Logger.h"
#include "driver_register/ConsoleLog.h"
#include "driver_register/DriverRegister.h"

int main(int argc, char** argv) {
    Logger& logger = Logger::getInstance();
    logger.addModule("console", std::make_unique<ConsoleLog>());
    logger.setLevel(LOG_WARNING);
    int code = RunDriverRegister(argc, argv, stdout);
    std::fflush(stdout);
    Logger::releaseInstance();
    return code;
}
