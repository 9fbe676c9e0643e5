import {
  Anchor,
  Bell,
  Check,
  ChevronDown,
  Circle,
  Cloud,
  Copy,
  Cpu,
  Download,
  FileText,
  FolderOpen,
  Globe2,
  Link2,
  Monitor,
  Moon,
  PackageCheck,
  Play,
  RefreshCw,
  Server,
  Settings,
  ShieldCheck,
  Sun,
  Terminal,
  Trash2,
  Wand2,
  Watch,
  X,
} from 'lucide-vue-next'

// The line icons the UI draws, by the names pages and the store use.
export const iconComponents = Object.freeze({
  Anchor,
  Bell,
  Check,
  Circle,
  ChevronDown,
  Cloud,
  Copy,
  Cpu,
  Download,
  FileText,
  FolderOpen,
  Globe2,
  Link2,
  Monitor,
  Moon,
  PackageCheck,
  Play,
  RefreshCw,
  Server,
  Settings,
  ShieldCheck,
  Sun,
  Terminal,
  Trash2,
  Wand2,
  Watch,
  X,
})

export const iconNames = Object.freeze(Object.keys(iconComponents))

/** The icon for a name; any name we do not carry draws a circle. */
export function iconFor(name) {
  return Object.prototype.hasOwnProperty.call(iconComponents, name) ? iconComponents[name] : Circle
}
