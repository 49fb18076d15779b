#include "app/exit_signals.h"
#include "app/startup.h"
#include "gui/screen_scaling.h"
#include "preparation/process_end.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    const int answered = answer_informational_options(argc, argv);
    if (answered >= 0)
        return answered;
    leave_out_unneeded_platform_parts();
    int exit_code = 0;
    {
        prepare_screen_scaling();
        QApplication application(argc, argv);
        ExitSignals exit_signals;
        if (!GUI_init())
            return embedded_file_exit_code;
        exit_code = GUI_cleanup(application.exec());
    }
    return leave_process(exit_code);
}
