// Controller of the launcher's only page: start-up, game status and the main
// button, download progress, texts and settings, news, backgrounds and links.
const invoke = window.__HOST__.core.invoke.bind(window.__HOST__.core);
const listen = window.__HOST__.event.listen.bind(window.__HOST__.event);
const getCurrentWindow = window.__HOST__.window.getCurrentWindow.bind(window.__HOST__.window);
const pageShown = window.__HOST__.window.pageShown.bind(window.__HOST__.window);
const openUrl = window.__HOST__.opener.openUrl.bind(window.__HOST__.opener);

// The product site: https, no trailing slash. The logo's tooltip in
// index.html names its host.
const SITE_URL = 'https://pellmora.com';

const STRINGS = {
  en: {
    download: 'Download',
    play: 'Play',
    update: 'Update',
    checking: 'Checking...',
    offline: 'Offline',
    settings: 'Settings',
    language: 'Language',
    closeWindow: 'Close Window',
    minimizeToTray: 'Minimize to System Tray',
    exitLauncher: 'Exit Launcher',
  },
  vi: {
    download: 'Tải Game',
    play: 'Chơi ngay',
    update: 'Cập nhật',
    checking: 'Đang kiểm tra...',
    offline: 'Không có mạng',
    settings: 'Cài đặt',
    language: 'Ngôn ngữ',
    closeWindow: 'Đóng cửa sổ',
    minimizeToTray: 'Thu nhỏ xuống khay',
    exitLauncher: 'Thoát Launcher',
  },
  jp: {
    download: 'ダウンロード',
    play: 'プレイ',
    update: '更新',
    checking: '確認中...',
    offline: 'オフライン',
    settings: '設定',
    language: '言語',
    closeWindow: 'ウィンドウを閉じる',
    minimizeToTray: 'トレイに最小化',
    exitLauncher: 'ランチャーを終了',
  },
  zh: {
    download: '下载',
    play: '开始游戏',
    update: '更新',
    checking: '检查中...',
    offline: '离线',
    settings: '设置',
    language: '语言',
    closeWindow: '关闭窗口',
    minimizeToTray: '最小化到托盘',
    exitLauncher: '退出启动器',
  },
};

// ---- Page state ----

let currentConfig = {};
let latestManifest = null;
let localVersion = '0.0.0';
let gameStatus = 'Checking';
let currentLang = 'en';
const loadingImages = ['assets/loading1.png', 'assets/loading2.png'];
let loadingImgIndex = 0;
let loadingAnimInterval = null;

let sidebarLinks = {};
let newsData = [];
let newsIndex = 0;
let newsInterval = null;
let bgIndex = 0;
let bgInterval = null;

// ---- Elements ----

const actionBtn = document.getElementById('action-btn');
const btnText = document.getElementById('btn-text');
const progressInfo = document.getElementById('progress-info');
const progressText = document.getElementById('progress-text');
const progressPercent = document.getElementById('progress-percent');
const offlineBanner = document.getElementById('offline-banner');
const loadingOverlay = document.getElementById('loading-overlay');
const loadingImg = document.getElementById('loading-img');

const settingsBtn = document.getElementById('settings-btn');
const settingsModal = document.getElementById('settings-modal');
const closeModalBtn = document.getElementById('close-modal-btn');
const langRadios = Array.from(document.querySelectorAll('input[name="lang"]'));
const closeRadios = Array.from(document.querySelectorAll('input[name="close"]'));
const dialogTexts = {
  settings: document.getElementById('settings-title'),
  language: document.getElementById('label-language'),
  closeWindow: document.getElementById('label-close-window'),
  minimizeToTray: document.getElementById('label-minimize-tray'),
  exitLauncher: document.getElementById('label-exit-launcher'),
};

const newsSlides = document.getElementById('news-slides');
const newsDots = document.getElementById('news-dots');
const newsTitle = document.getElementById('news-title');
const newsDate = document.getElementById('news-date');
const newsPrev = document.getElementById('news-prev');
const newsNext = document.getElementById('news-next');
const background = document.getElementById('background');
const logoLink = document.getElementById('logo-link');
const navItems = Array.from(document.querySelectorAll('.nav-item'));

// ---- Helpers ----

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

function t(key) {
  return STRINGS[currentLang][key];
}

// Command refusals arrive as plain strings; anything else thrown on the way
// (an Error from the bridge itself) is shown by its message.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function asText(value) {
  return value === undefined || value === null ? '' : String(value);
}

// Opening an address is best effort: a refusal (an address outside the
// opener's schemes) is dropped without a message.
function openExternal(url) {
  try {
    Promise.resolve(openUrl(url)).catch(() => {});
  } catch (err) {
    // dropped, as a refusal
  }
}

// A quoted CSS string: quotes and backslashes escaped, line breaks written as
// escapes, so that no address can end the value or add style.
function cssString(value) {
  const escaped = String(value).replace(/["'\\\n\r\f]/g, (c) => {
    if (c === '\n') return '\\a ';
    if (c === '\r') return '\\d ';
    if (c === '\f') return '\\c ';
    return '\\' + c;
  });
  return '"' + escaped + '"';
}

// ---- Progress texts ----

function formatSize(bytes) {
  if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(2) + ' GB';
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MB';
  if (bytes >= 1024) return (bytes / 1024).toFixed(0) + ' KB';
  return bytes + ' B';
}

function formatSpeed(bytesPerSecond) {
  if (bytesPerSecond >= 1048576) return (bytesPerSecond / 1048576).toFixed(1) + ' MB/s';
  if (bytesPerSecond >= 1024) return (bytesPerSecond / 1024).toFixed(0) + ' KB/s';
  return Number(bytesPerSecond).toFixed(0) + ' B/s';
}

// ---- Loading overlay ----

function startLoadingAnimation() {
  if (!loadingImg) return;
  clearInterval(loadingAnimInterval);
  loadingAnimInterval = setInterval(() => {
    loadingImgIndex = (loadingImgIndex + 1) % loadingImages.length;
    loadingImg.src = loadingImages[loadingImgIndex];
  }, 2000);
}

// The window shows the overlay's first look, drawn by the shell, until the
// page says that its own first screen is on screen: once the pictures it
// starts with are decoded (the overlay's, and the logo, which shows as soon as
// the overlay goes) and two frames have begun since, so that the first of
// them, painted with them, has gone to the screen.
function sayShownOncePainted() {
  const decoded = (img) => {
    const src = img.src;
    // A frame swapped in while the first one decoded: the overlay shows that
    // one instead. A picture that cannot be read is waited for no longer.
    return img.decode().catch(() => (img.src !== src ? decoded(img) : undefined));
  };
  Promise.all(Array.from(document.images, decoded)).then(() =>
    requestAnimationFrame(() => requestAnimationFrame(() => pageShown().catch(() => {})))
  );
}

function hideLoadingOverlay() {
  if (loadingAnimInterval !== null) {
    clearInterval(loadingAnimInterval);
    loadingAnimInterval = null;
  }
  loadingOverlay.classList.add('hidden');
  setTimeout(() => {
    loadingOverlay.style.display = 'none';
  }, 500);
}

// ---- Status and main button ----

function updateUI() {
  progressInfo.style.display = 'none';
  actionBtn.disabled = false;

  switch (gameStatus) {
    case 'Offline':
      btnText.textContent = t('offline');
      actionBtn.disabled = true;
      break;
    case 'Missing':
      btnText.textContent = t('download');
      break;
    case 'UpdateAvailable':
      btnText.textContent = t('update');
      break;
    case 'ReadyToPlay':
      btnText.textContent = t('play');
      break;
    case 'Downloading':
      btnText.textContent = 'Installing...';
      actionBtn.disabled = true;
      progressInfo.style.display = 'block';
      break;
    case 'Error':
      btnText.textContent = 'Error';
      actionBtn.disabled = true;
      break;
    default:
      btnText.textContent = t('checking');
      actionBtn.disabled = true;
  }
}

async function fetchManifest(force = false) {
  btnText.textContent = t('checking');

  let manifest;
  try {
    manifest = await invoke('get_manifest', { forceRefresh: force });
  } catch (err) {
    hideLoadingOverlay();
    // The native side says "Offline and no cached manifest"; the test is
    // case-sensitive, so a lower-case "offline" counts as any other error.
    const offline = errorText(err).includes('Offline');
    if (offline) {
      offlineBanner.style.display = 'block';
    } else {
      console.error('Failed to fetch manifest:', err);
    }
    // a running download keeps its status whatever the manifest says
    if (gameStatus !== 'Downloading') {
      gameStatus = offline ? 'Offline' : 'Error';
    }
    updateUI();
    return;
  }

  const m = manifest || {};
  latestManifest = manifest;
  offlineBanner.style.display = 'none';
  const links = m.sidebar_links;
  if (links !== null && typeof links === 'object' && !Array.isArray(links)) {
    sidebarLinks = links;
  }
  if (Array.isArray(m.backgrounds) && m.backgrounds.length > 0) {
    startSlideshow(m.backgrounds);
  }
  renderNews(m.news);
  if (gameStatus !== 'Downloading') {
    if (localVersion === '0.0.0') {
      gameStatus = 'Missing';
    } else if (localVersion !== m.latest_version) {
      gameStatus = 'UpdateAvailable';
    } else {
      gameStatus = 'ReadyToPlay';
    }
  }
  hideLoadingOverlay();
  updateUI();
}

// ---- Alerts ----

// An alert holds the page's script until the player answers it, and the view
// paints nothing while it waits: the change that led to it is drawn first.
// Two frames: the one that draws the change, and the next, which comes once
// that one is on screen. A hidden window draws no frames, so a short wait
// stands in for them there.
function afterPaint() {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, 250);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(fallback);
        setTimeout(resolve, 0);
      })
    );
  });
}

async function showAlert(message) {
  await afterPaint();
  alert(message);
}

// Returns whether the native side accepted the start.
async function startDownload() {
  try {
    await invoke('start_download');
    return true;
  } catch (err) {
    await showAlert('Failed to start download: ' + errorText(err));
    return false;
  }
}

async function handleAction() {
  if (gameStatus === 'Missing' || gameStatus === 'UpdateAvailable') {
    const previousStatus = gameStatus;
    // Set before the call, so a second click finds the button disabled and
    // the status no longer startable.
    gameStatus = 'Downloading';
    updateUI();
    if (!(await startDownload())) {
      gameStatus = previousStatus;
      updateUI();
    }
  } else if (gameStatus === 'ReadyToPlay') {
    try {
      await invoke('launch_game');
    } catch (err) {
      await showAlert(errorText(err));
    }
  }
}

// ---- Native events ----

function onDownloadProgress(event) {
  const p = (event && event.payload) || {};
  if (gameStatus !== 'Downloading') {
    gameStatus = 'Downloading';
    updateUI();
  }
  progressInfo.style.display = 'block';
  progressPercent.textContent = Number(p.progress).toFixed(1) + '%';
  if (p.status === 'Downloading' && p.total > 0) {
    progressText.textContent =
      formatSize(p.downloaded) + ' / ' + formatSize(p.total) + ' - ' + formatSpeed(p.speed);
  } else {
    progressText.textContent = asText(p.status);
  }
}

async function onDownloadComplete() {
  gameStatus = 'ReadyToPlay';
  updateUI();
  try {
    localVersion = await invoke('get_local_version');
  } catch (err) {
    // keeps the version it had
  }
}

async function onDownloadError(event) {
  await showAlert('Error: ' + asText(event && event.payload));
  gameStatus = 'UpdateAvailable';
  updateUI();
}

function onManifestUpdated() {
  fetchManifest(true);
}

function onChangeLanguage(event) {
  setLanguage(event && event.payload);
  saveConfigOnly();
}

function subscribe(name, handler) {
  try {
    Promise.resolve(listen(name, handler)).catch(() => {});
  } catch (err) {
    // a subscription that fails is not reported
  }
}

// ---- Texts, language and settings ----

function setLanguage(code) {
  const lang = typeof code === 'string' && hasOwn(STRINGS, code) ? code : 'en';
  currentLang = lang;
  for (const radio of langRadios) radio.checked = radio.value === lang;
  for (const key of Object.keys(dialogTexts)) {
    if (dialogTexts[key]) dialogTexts[key].textContent = STRINGS[lang][key];
  }
  updateUI();
}

function applyConfig(config) {
  if (!config) return;
  if (config.language) setLanguage(config.language);
  if (config.close_behavior) {
    // compared as values, never built into a selector
    const match = closeRadios.find((radio) => radio.value === config.close_behavior);
    if (match) {
      for (const radio of closeRadios) radio.checked = radio === match;
    }
  }
}

async function saveConfigOnly() {
  const checked = closeRadios.find((radio) => radio.checked);
  const config = {
    language: currentLang,
    close_behavior: checked ? checked.value : 'MinimizeToTray',
    launch_at_startup: false,
  };
  currentConfig = config;
  await invoke('save_config', { config });
}

function bindSettings() {
  settingsBtn.addEventListener('click', () => {
    settingsModal.style.display = 'flex';
  });
  closeModalBtn.addEventListener('click', () => {
    settingsModal.style.display = 'none';
  });
  for (const radio of langRadios) {
    radio.addEventListener('change', () => {
      setLanguage(radio.value);
      saveConfigOnly();
    });
  }
  for (const radio of closeRadios) {
    radio.addEventListener('change', () => {
      saveConfigOnly();
    });
  }
}

// ---- News carousel ----

function renderNews(news) {
  newsData = Array.isArray(news) ? news : [];

  if (newsData.length === 0) {
    clearInterval(newsInterval);
    newsInterval = null;
    const placeholder = document.createElement('div');
    placeholder.className = 'news-slide';
    placeholder.textContent = 'No news available';
    placeholder.style.textAlign = 'center';
    placeholder.style.color = '#888';
    placeholder.style.padding = '40px';
    newsSlides.replaceChildren(placeholder);
    newsTitle.textContent = '';
    newsDate.textContent = '';
    newsDots.replaceChildren();
    newsSlides.style.transform = 'translateX(0)';
    return;
  }

  const slides = [];
  const dots = [];
  newsData.forEach((item, index) => {
    const entry = item || {};
    const slide = document.createElement('div');
    slide.className = 'news-slide';
    slide.setAttribute('data-index', String(index));
    slide.setAttribute('data-link', asText(entry.link));
    const img = document.createElement('img');
    const image = asText(entry.image);
    // An image that does not load leaves its slide empty: no broken-image
    // box or frame, and the title and date still show.
    img.addEventListener('error', () => {
      img.style.visibility = 'hidden';
    });
    if (image) img.setAttribute('src', image);
    else img.style.visibility = 'hidden';
    img.setAttribute('alt', '');
    slide.appendChild(img);
    slide.addEventListener('click', () => {
      const link = slide.getAttribute('data-link');
      if (link) openExternal(link);
    });
    slides.push(slide);

    const dot = document.createElement('div');
    dot.className = index === 0 ? 'dot active' : 'dot';
    dot.setAttribute('data-index', String(index));
    dot.addEventListener('click', () => {
      newsIndex = Number(dot.getAttribute('data-index'));
      updateNewsDisplay();
      resetNewsInterval();
    });
    dots.push(dot);
  });
  newsSlides.replaceChildren(...slides);
  newsDots.replaceChildren(...dots);

  newsIndex = 0;
  updateNewsDisplay();
  startNewsInterval();
}

function updateNewsDisplay() {
  if (newsData.length === 0) return;
  const item = newsData[newsIndex] || {};
  newsSlides.style.transform = 'translateX(-' + newsIndex * 100 + '%)';
  newsTitle.textContent = asText(item.title);
  newsDate.textContent = asText(item.date);
  newsDots.querySelectorAll('.dot').forEach((dot, index) => {
    dot.classList.toggle('active', index === newsIndex);
  });
  keepActiveDotInView();
}

// With more dots than the row holds, the row scrolls (without a scroll bar)
// so that the active dot stands in its middle. The dots change width over a
// 0.3 s transition, so the place is reckoned from the final sizes: 8 px dots
// 6 px apart, and the 20 px active bar.
function keepActiveDotInView() {
  if (newsDots.scrollWidth <= newsDots.clientWidth) return;
  const centre = newsIndex * (8 + 6) + 20 / 2;
  newsDots.scrollLeft = centre - newsDots.clientWidth / 2;
}

function startNewsInterval() {
  clearInterval(newsInterval);
  newsInterval = setInterval(() => {
    if (newsData.length === 0) return;
    newsIndex = (newsIndex + 1) % newsData.length;
    updateNewsDisplay();
  }, 15000);
}

function resetNewsInterval() {
  startNewsInterval();
}

function bindNewsControls() {
  newsPrev.addEventListener('click', () => {
    const n = newsData.length;
    if (n === 0) return;
    newsIndex = (newsIndex - 1 + n) % n;
    updateNewsDisplay();
    resetNewsInterval();
  });
  newsNext.addEventListener('click', () => {
    const n = newsData.length;
    if (n === 0) return;
    newsIndex = (newsIndex + 1) % n;
    updateNewsDisplay();
    resetNewsInterval();
  });
}

// ---- Background slideshow ----

function setBackgroundImage(address) {
  background.style.backgroundImage = 'url(' + cssString(address) + ')';
}

function startSlideshow(backgrounds) {
  if (!Array.isArray(backgrounds) || backgrounds.length === 0) return;
  clearInterval(bgInterval);
  bgInterval = null;
  bgIndex = 0;
  setBackgroundImage(backgrounds[0]);
  if (backgrounds.length > 1) {
    bgInterval = setInterval(() => {
      bgIndex = (bgIndex + 1) % backgrounds.length;
      setBackgroundImage(backgrounds[bgIndex]);
    }, 60000);
  }
}

// ---- Side links, logo link and window buttons ----

function bindSidebar() {
  for (const item of navItems) {
    item.addEventListener('click', () => {
      const key = item.getAttribute('data-link') || '';
      if (!key) return;
      const mapped = hasOwn(sidebarLinks, key) ? sidebarLinks[key] : undefined;
      const url = typeof mapped === 'string' && mapped !== '' ? mapped : SITE_URL + '/' + key;
      openExternal(url);
    });
  }
}

function bindLogoLink() {
  logoLink.addEventListener('click', (event) => {
    event.preventDefault();
    openExternal(SITE_URL);
  });
}

function bindWindowControls() {
  let appWindow;
  try {
    appWindow = getCurrentWindow();
    console.log('Window controls binding...', appWindow);
  } catch (err) {
    console.error('Failed to bind window controls:', err);
    return;
  }

  document.getElementById('minimize-btn').addEventListener('click', async () => {
    console.log('Minimize clicked, config:', currentConfig);
    try {
      if (currentConfig && currentConfig.close_behavior === 'MinimizeToTray') {
        await appWindow.hide();
      } else {
        await appWindow.minimize();
      }
    } catch (err) {
      console.error('Minimize error:', err);
    }
  });

  document.getElementById('close-btn').addEventListener('click', async () => {
    console.log('Close clicked');
    try {
      await appWindow.close();
    } catch (err) {
      console.error('Close error:', err);
    }
  });

  console.log('Window controls bound successfully');
}

// ---- Start-up ----

async function startUp() {
  sayShownOncePainted();
  startLoadingAnimation();

  bindSettings();
  bindSidebar();
  bindNewsControls();
  bindLogoLink();
  bindWindowControls();

  try {
    const config = await invoke('get_config');
    currentConfig = config || {};
    applyConfig(config);
    setLanguage(config && config.language ? config.language : 'en');
  } catch (err) {
    console.error('Failed to load config:', err);
    setLanguage('en');
  }

  try {
    localVersion = await invoke('get_local_version');
  } catch (err) {
    localVersion = '0.0.0';
  }

  fetchManifest(false);

  subscribe('download-progress', onDownloadProgress);
  subscribe('download-complete', onDownloadComplete);
  subscribe('download-error', onDownloadError);
  subscribe('manifest-updated', onManifestUpdated);
  subscribe('change-language', onChangeLanguage);

  actionBtn.addEventListener('click', handleAction);
}

document.addEventListener('DOMContentLoaded', startUp);
