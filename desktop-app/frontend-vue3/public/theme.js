// Runs before the page is drawn (the page's policy allows no inline script):
// the theme the user chose, so that the very first frame has its colours.
// The application reads the same key once it runs.
try {
  if (window.localStorage.getItem('larkspindle-theme') === 'light') {
    document.documentElement.setAttribute('data-theme', 'light')
  }
} catch {
  // No storage: the dark theme, as the application then shows too.
}
