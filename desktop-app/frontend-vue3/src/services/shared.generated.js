// Constants the page shares with the desktop program.
// Written by larkspindle-apigen from the desktop program itself; do not edit.
// After a change there, write it again with:
//   scripts/build larkspindle-apigen && build/bin/larkspindle-apigen --write

/** The page's WebSocket to the program, relative to the page's own address. */
export const SHELL_SOCKET_PATH = '__shell/ws'

/** The type of the first message of every connection. */
export const PAGE_LOADED_MESSAGE = 'page-loaded'

/** The shell's own call that maximises or restores the window. */
export const WINDOW_TOGGLE_MAXIMISE_METHOD = 'WindowToggleMaximise'

/** The shell's own call that tells the window which theme the page shows. */
export const WINDOW_SET_THEME_METHOD = 'WindowSetTheme'

/** The event that says the menus changed the program's state (its payload is the reason). */
export const STATE_CHANGED_EVENT = 'desktop-state-changed'

/** The event that carries the self-update's progress. */
export const UPDATE_PROGRESS_EVENT = 'desktop-update-progress'

/** The local service's default port. */
export const DEFAULT_PORT = '8787'

/** The local service's default listen address. */
export const DEFAULT_LISTEN = '127.0.0.1:8787'

/** The developer copy of the service: its port. */
export const DEVELOPER_PORT = '18787'

/** The address a watch emulator reaches this machine at. */
export const DEFAULT_HOST_ALIAS = '10.0.2.2'

/** The developer copy's base URL as the watch emulator reaches it. */
export const DEVELOPER_BASE_URL = 'http://10.0.2.2:18787'
