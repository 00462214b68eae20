// Page entry: mounts the interface into the page's #root element.
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { ErrorBoundary } from './app/ErrorBoundary';
import { I18nProvider } from './i18n';
import './styles.css';

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <ErrorBoundary>
      <I18nProvider>
        <App />
      </I18nProvider>
    </ErrorBoundary>,
  );
} else {
  const notice = document.createElement('div');
  notice.textContent = 'Korvel: #root element not found';
  notice.style.color = '#e0e0e0';
  notice.style.padding = '2rem';
  document.body.replaceChildren(notice);
}
