import { createApp } from 'vue'
import App from './App.vue'
import { connectRuntime } from './services/runtime.js'
import './styles/main.css'

// Inside the desktop program this opens the page's connection at once, so the
// program learns that the page has loaded before the first call.
connectRuntime()

createApp(App).mount('#app')
