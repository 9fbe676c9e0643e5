import { createApp } from 'vue'
import App from './App.vue'
import { appStoreKey, createAppStore } from './stores/app.js'
import { connectRuntime } from './services/runtime.js'
import './styles/main.css'
import './styles/panels.css'

// Inside the desktop program this opens the page's connection at once, so the
// program learns that the page has loaded before the first call.
connectRuntime()

// The store first, then the application that every component reaches it from;
// the root component runs the store's start-up once it is mounted.
const store = createAppStore()
const app = createApp(App)
app.provide(appStoreKey, store)
app.mount('#app')
