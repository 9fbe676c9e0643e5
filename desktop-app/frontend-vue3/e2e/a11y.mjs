// Measuring what a person sees and reaches: text contrast from computed
// styles (WCAG 2.1: 4.5:1, 3:1 for large text), the borders that tell a
// field or a switch apart and the keyboard focus ring (3:1), the focus ring
// itself; and a watch package built here (a zip holding a compiled
// AndroidManifest.xml) for the file chooser.

import { deflateRawSync } from 'node:zlib'

// ---- in the page ----

// Installed into the page once per document: window.__lsA11y.
function installMeasures() {
  if (window.__lsA11y) return
  const parse = (text) => {
    let m = /rgba?\(([^)]+)\)/.exec(text)
    if (m) {
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
      return { rgb: [p[0], p[1], p[2]], a: p.length > 3 ? p[3] : 1 }
    }
    m = /color\(srgb ([^)]+)\)/.exec(text)
    if (m) {
      const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number)
      return { rgb: [p[0] * 255, p[1] * 255, p[2] * 255], a: p.length > 3 ? p[3] : 1 }
    }
    return { rgb: [0, 0, 0], a: 0 }
  }
  const over = (top, alpha, below) => top.map((c, i) => c * alpha + below[i] * (1 - alpha))
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((c) => {
      const v = Math.min(255, Math.max(0, c)) / 255
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  const chain = (el) => {
    const path = []
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) path.unshift(e)
    return path
  }
  // The colour at a point inside the last element of path, with the given
  // colour painted on top (text, a border) or nothing: backgrounds composited
  // from the root down, each element's opacity applied to all it holds.
  const pixel = (path, top) => {
    const paint = (i, below) => {
      const style = getComputedStyle(path[i])
      const bg = parse(style.backgroundColor)
      const here = over(bg.rgb, bg.a, below)
      const inner = i + 1 < path.length ? paint(i + 1, here) : top ? over(top.rgb, top.a, here) : here
      const opacity = Number(style.opacity)
      return opacity < 1 ? over(inner, opacity, below) : inner
    }
    return paint(0, [255, 255, 255])
  }
  const where = (el) =>
    chain(el)
      .slice(-3)
      .map((e) => e.tagName.toLowerCase() + (e.classList.length ? `.${[...e.classList].join('.')}` : ''))
      .join(' > ')
  const shown = (el) => {
    if (el.closest('.ls-visually-hidden')) return false
    const style = getComputedStyle(el)
    if (style.visibility !== 'visible') return false
    const box = el.getBoundingClientRect()
    return box.width > 0 && box.height > 0
  }
  const exempt = (el) => Boolean(el.closest('button:disabled, input:disabled, textarea:disabled, select:disabled, fieldset:disabled'))
  const large = (style) => {
    const size = parseFloat(style.fontSize)
    return size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700)
  }

  /** Text pairs below AA: every visible text node, and every input's value and placeholder. */
  function contrastFailures() {
    const failures = []
    const check = (el, color, text, kind) => {
      const style = getComputedStyle(el)
      const path = chain(el)
      const fg = parse(color)
      const need = large(style) ? 3 : 4.5
      const got = ratio(pixel(path, fg), pixel(path, null))
      if (got + 1e-6 < need) {
        failures.push({ text: text.slice(0, 40), kind, ratio: Math.round(got * 100) / 100, need, where: where(el) })
      }
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim()
      const el = node.parentElement
      if (!text || !el || !shown(el) || exempt(el)) continue
      check(el, getComputedStyle(el).color, text, 'text')
    }
    for (const input of document.querySelectorAll('input:not([type=checkbox]):not([type=radio]), textarea')) {
      if (!shown(input) || exempt(input)) continue
      if (input.value) check(input, getComputedStyle(input).color, input.value, 'value')
      else if (input.placeholder) check(input, getComputedStyle(input, '::placeholder').color, input.placeholder, 'placeholder')
    }
    return failures
  }

  /** Fields, drop-downs and switches whose border is below 3:1 against what is around them. */
  function borderFailures() {
    const failures = []
    const controls = document.querySelectorAll(
      'input:not([type=checkbox]):not([type=radio]), textarea, .ls-select-trigger, .ls-switch',
    )
    for (const el of controls) {
      if (!shown(el) || exempt(el)) continue
      const border = parse(getComputedStyle(el).borderTopColor)
      const around = chain(el.parentElement)
      const got = ratio(pixel(around, border), pixel(around, null))
      if (got + 1e-6 < 3) failures.push({ where: where(el), ratio: Math.round(got * 100) / 100 })
    }
    return failures
  }

  /** The focused element and its ring: style, width and contrast with what is behind the ring. */
  function focusRing() {
    let el = document.activeElement
    while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement
    if (!el || el === document.body) return null
    const style = getComputedStyle(el)
    const ring = parse(style.outlineColor)
    // A ring drawn outside lies over the parent's background, one drawn inside over the element's own.
    const behind = parseFloat(style.outlineOffset) < 0 ? chain(el) : chain(el.parentElement)
    const label = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || '').trim()
    const box = el.getBoundingClientRect()
    return {
      at: `${Math.round(box.left)},${Math.round(box.top + (document.querySelector('.ls-content')?.scrollTop ?? 0))}`,
      where: where(el),
      label: label.slice(0, 30),
      style: style.outlineStyle,
      width: parseFloat(style.outlineWidth),
      ratio: Math.round(ratio(pixel(behind, ring), pixel(behind, null)) * 100) / 100,
    }
  }

  window.__lsA11y = { contrastFailures, borderFailures, focusRing }
}

async function measures(page) {
  await page.evaluate(installMeasures)
}

export async function contrastFailures(page) {
  await measures(page)
  return page.evaluate(() => window.__lsA11y.contrastFailures())
}

export async function borderFailures(page) {
  await measures(page)
  return page.evaluate(() => window.__lsA11y.borderFailures())
}

export async function focusRing(page) {
  await measures(page)
  return page.evaluate(() => window.__lsA11y.focusRing())
}

/**
 * Presses Tab up to `limit` times from where the focus is, collecting the
 * ring of every control reached; stops when the focus comes back round.
 */
export async function tabWalk(page, limit = 120) {
  const seen = []
  let first = null
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab')
    const ring = await focusRing(page)
    if (!ring) continue
    const key = `${ring.where}|${ring.label}|${ring.at}`
    if (key === first) break
    if (first === null) first = key
    seen.push(ring)
  }
  return seen
}

/** The rings of a walk that a person could miss: none, too thin, or below 3:1. */
export function weakRings(rings) {
  return rings.filter((r) => r.style === 'none' || r.width < 2 || r.ratio < 3)
}

// ---- a watch package ----

function crc32(bytes) {
  let crc = 0xffffffff
  for (const byte of bytes) {
    crc ^= byte
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1
  }
  return (crc ^ 0xffffffff) >>> 0
}

/** A zip of the given { name: Buffer } entries, deflated, as an APK is. */
export function zipBytes(entries) {
  const locals = []
  const centrals = []
  let offset = 0
  for (const [name, content] of Object.entries(entries)) {
    const nameBytes = Buffer.from(name, 'utf8')
    const data = deflateRawSync(content)
    const crc = crc32(content)
    const local = Buffer.alloc(30)
    local.writeUInt32LE(0x04034b50, 0)
    local.writeUInt16LE(20, 4)
    local.writeUInt16LE(0x0800, 6)
    local.writeUInt16LE(8, 8)
    local.writeUInt32LE(crc, 14)
    local.writeUInt32LE(data.length, 18)
    local.writeUInt32LE(content.length, 22)
    local.writeUInt16LE(nameBytes.length, 26)
    const central = Buffer.alloc(46)
    central.writeUInt32LE(0x02014b50, 0)
    central.writeUInt16LE(20, 4)
    central.writeUInt16LE(20, 6)
    central.writeUInt16LE(0x0800, 8)
    central.writeUInt16LE(8, 10)
    central.writeUInt32LE(crc, 16)
    central.writeUInt32LE(data.length, 20)
    central.writeUInt32LE(content.length, 24)
    central.writeUInt16LE(nameBytes.length, 28)
    central.writeUInt32LE(offset, 42)
    locals.push(local, nameBytes, data)
    centrals.push(central, nameBytes)
    offset += local.length + nameBytes.length + data.length
  }
  const directory = Buffer.concat(centrals)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(centrals.length / 2, 8)
  end.writeUInt16LE(centrals.length / 2, 10)
  end.writeUInt32LE(directory.length, 12)
  end.writeUInt32LE(offset, 16)
  return Buffer.concat([...locals, directory, end])
}

function chunk(type, header, body) {
  const head = Buffer.alloc(8)
  head.writeUInt16LE(type, 0)
  head.writeUInt16LE(8 + header.length, 2)
  head.writeUInt32LE(8 + header.length + body.length, 4)
  return Buffer.concat([head, header, body])
}

/** A compiled AndroidManifest.xml with package, versionName and versionCode (UTF-16 strings, a resource map). */
export function manifestBytes({ packageName, versionName, versionCode }) {
  const strings = ['versionCode', 'versionName', 'manifest', versionName, 'package', packageName]
  const offsets = []
  const data = []
  let size = 0
  for (const s of strings) {
    offsets.push(size)
    const units = Buffer.from(s, 'utf16le')
    const length = Buffer.alloc(2)
    length.writeUInt16LE(units.length / 2)
    const entry = Buffer.concat([length, units, Buffer.alloc(2)])
    data.push(entry)
    size += entry.length
  }
  let pooled = Buffer.concat(data)
  if (pooled.length % 4) pooled = Buffer.concat([pooled, Buffer.alloc(4 - (pooled.length % 4))])
  const offsetBytes = Buffer.alloc(offsets.length * 4)
  offsets.forEach((o, i) => offsetBytes.writeUInt32LE(o, i * 4))
  const poolHeader = Buffer.alloc(20)
  poolHeader.writeUInt32LE(strings.length, 0)
  poolHeader.writeUInt32LE(28 + offsetBytes.length, 12)
  const pool = chunk(0x0001, poolHeader, Buffer.concat([offsetBytes, pooled]))
  const map = Buffer.alloc(8)
  map.writeUInt32LE(0x0101021b, 0)
  map.writeUInt32LE(0x0101021c, 4)
  const attr = (name, raw, type, value) => {
    const b = Buffer.alloc(20)
    b.writeUInt32LE(0xffffffff, 0)
    b.writeUInt32LE(name, 4)
    b.writeUInt32LE(raw, 8)
    b.writeUInt16LE(8, 12)
    b.writeUInt8(type, 15)
    b.writeUInt32LE(value, 16)
    return b
  }
  const ext = Buffer.alloc(20)
  ext.writeUInt32LE(0xffffffff, 0)
  ext.writeUInt32LE(2, 4)
  ext.writeUInt16LE(20, 8)
  ext.writeUInt16LE(20, 10)
  ext.writeUInt16LE(3, 12)
  const node = Buffer.alloc(8)
  node.writeUInt32LE(1, 0)
  node.writeUInt32LE(0xffffffff, 4)
  const element = chunk(
    0x0102,
    node,
    Buffer.concat([ext, attr(0, 0xffffffff, 0x10, versionCode), attr(1, 3, 0x03, 3), attr(4, 5, 0x03, 5)]),
  )
  return chunk(0x0003, Buffer.alloc(0), Buffer.concat([pool, chunk(0x0180, Buffer.alloc(0), map), element]))
}

/** An APK of that package and version. */
export function apkBytes(manifest) {
  return zipBytes({
    'AndroidManifest.xml': manifestBytes(manifest),
    'classes.dex': Buffer.from('dex\n035\0'),
  })
}
