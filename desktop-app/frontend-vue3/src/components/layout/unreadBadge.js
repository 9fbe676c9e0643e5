/** The bell's badge text for an unread count: nothing at 0, "99+" above 99. */
export function unreadBadgeText(count) {
  const value = Math.floor(Number(count))
  if (!Number.isFinite(value) || value <= 0) return ''
  return value > 99 ? '99+' : String(value)
}
