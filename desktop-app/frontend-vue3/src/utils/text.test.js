import { describe, expect, it } from 'vitest'
import { filenameFromPath, formatByteSize, formatDeveloperLogTime, formatTimeAgo, shortTimeLabel, trimTrailingSlash } from './text.js'

describe('text helpers', () => {
  const now = Date.parse('2025-01-06T12:00:00Z')
  it.each([
    ['not a time', '刚刚'],
    ['', '刚刚'],
    ['2025-01-06T11:59:30Z', '刚刚'],
    ['2025-01-06T11:58:00Z', '2 分钟前'],
    ['2025-01-06T11:00:31Z', '59 分钟前'],
    ['2025-01-06T09:29:00Z', '3 小时前'],
    ['2025-01-04T00:00:00Z', '3 天前'],
    ['2025-01-07T00:00:00Z', '刚刚'],
  ])('formatTimeAgo(%s) is %s', (value, text) => {
    expect(formatTimeAgo(value, now)).toBe(text)
  })

  it.each([
    ['2025-01-06T09:30:05+08:00', '01-06 09:30:05'],
    ['2025-01-06 09:30:05', '01-06 09:30:05'],
    ['', '--:--:--'],
    ['09:30:05', '09:30:05'],
  ])('formatDeveloperLogTime(%s) is %s', (value, text) => {
    expect(formatDeveloperLogTime(value)).toBe(text)
  })

  it.each([
    [0, ''],
    [-5, ''],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [20 * 1024, '20 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('formatByteSize(%s) is %s', (value, text) => {
    expect(formatByteSize(value)).toBe(text)
  })

  it('paths and times', () => {
    expect(filenameFromPath('a/b\\c.apk')).toBe('c.apk')
    expect(filenameFromPath('dir/')).toBe('dir')
    expect(filenameFromPath('')).toBe('')
    expect(trimTrailingSlash('http://x//')).toBe('http://x')
    expect(shortTimeLabel(new Date(2025, 0, 6, 9, 5))).toBe('09:05')
    // Midnight and the last minute of the day, on the 24-hour clock.
    expect(shortTimeLabel(new Date(2025, 0, 6, 0, 0))).toBe('00:00')
    expect(shortTimeLabel(new Date(2025, 0, 6, 23, 59))).toBe('23:59')
    expect(shortTimeLabel(new Date(2025, 0, 6, 14, 7).toISOString())).toBe('14:07')
    expect(shortTimeLabel('nope')).toBe('')
  })
})
