#pragma once
// The route table of the shell: the maker of every screen that is opened by name, on the
// shell's shared machines, so that no opener needs a screen's header.
class AppWidget;

void defineShellRoutes(AppWidget &shell);
