// Controls inside the top bar keep their own double click: buttons, fields,
// drop-downs and links never toggle the window.
export const WINDOW_CONTROL_SELECTOR = [
  'button',
  'a',
  'input',
  'textarea',
  'select',
  '[contenteditable]',
  '[role="button"]',
  '[role="combobox"]',
  '[role="listbox"]',
  '[role="option"]',
  '.ls-select',
].join(', ')

/** Whether a double click on `target` belongs to a control rather than to the bar. */
export function isWindowControl(target) {
  const element = target && target.nodeType === 1 ? target : target?.parentElement
  return Boolean(element?.closest?.(WINDOW_CONTROL_SELECTOR))
}
